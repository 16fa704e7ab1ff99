# shellcheck shell=bash
# What the demonstration's runner and the developers' scripts share: a private IPC namespace
# where the machine gives one, working folders whose keys are free, their clean-up, and the
# list of scenes.

# Sets the variable VAR to NAME as a diagnostic shows it: between quotes where it is plain
# text, and in the shell's $'...' form where it holds a byte a terminal would act on (an
# escape, a newline, no UTF-8), so that none reaches the terminal raw. Usage: ipctalk_quote VAR NAME
ipctalk_quote() {
  printf -v "$1" %q "$2"
  [ "${!1}" != "$2" ] || printf -v "$1" "'%s'" "$2"
}

# Prints the command prefix that gives a private IPC namespace, or nothing where none can be had.
ipctalk_private_ipc() {
  local way status
  for way in "unshare --ipc" "unshare --user --map-current-user --ipc"; do
    [ "$way" != "unshare --ipc" ] || [ "$EUID" = 0 ] || continue
    status=0
    $way true 2>/dev/null || status=$?
    [ "$status" -ne 0 ] || { echo "$way"; return 0; }
    # 126 and 127 are a program that could not be run, not a namespace the machine refuses
    # (unshare says that with 1): a failure to say, or the caller would take it for a "no".
    if [ "$status" -ge 126 ] && command -v unshare >/dev/null; then
      echo "${0##*/}: cannot run '$way true' (status $status) to learn whether a private IPC namespace can be had" >&2
      return 1
    fi
  done
  return 0
}

# Makes a working folder whose key files give keys under which nothing stands (ipc_workdir,
# from BIN). Sets IPCTALK_WORK to the folder and IPCTALK_WORK_ROOT to the temporary folder that
# holds it, which the caller removes. The maker's output stays open to it until this shell
# exits, so that a maker that holds on to its keys while they are in use can tell when they no
# longer are. Usage: ipctalk_workdir NAME BIN
ipctalk_workdir() {
  local ready="" root maker tries i suffix
  local letters=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789
  IPCTALK_WORK_ROOT=""
  IPCTALK_WORK=""
  # The name is chosen here and the folder made by that name, so that the shell knows it before
  # the folder stands: a name read back from mktemp could be lost (a read of its pipe that
  # failed), and mktemp, whose answer nobody took, would leave a folder nobody can name. Made
  # whole or not at all by mkdir, which refuses a name that stands, the shell's link too.
  for ((tries = 0; ; tries++)); do
    [ "$tries" -lt 100 ] ||
      { echo "${0##*/}: no free name for a folder ipctalk-$1.* in ${TMPDIR:-/tmp}" >&2; return 1; }
    suffix=""
    for ((i = 0; i < 6; i++)); do suffix+="${letters:SRANDOM % ${#letters}:1}"; done
    root="${TMPDIR:-/tmp}/ipctalk-$1.$suffix"
    # A name that stands is another's; mkdir says why it could make none.
    { [ ! -e "$root" ] && [ ! -L "$root" ]; } || continue
    mkdir -m 700 -- "$root" || return 1
    break
  done
  # A folder made but that cannot be looked at is not removed unchecked: it is said.
  [ -d "$root" ] && [ ! -L "$root" ] ||
    { echo "${0##*/}: $root, which it made, could not be looked at; remove what is left by hand" >&2; return 1; }
  # By its absolute name: a relative TMPDIR would name another place once the caller moves.
  # (from the shell's own PWD: a substitution that could not run would give nothing, and the
  # folder made would stand unnamed and stay)
  case "$root" in /*) ;; *) root="$PWD/$root" ;; esac
  ipctalk_own_root "$root" "$1" || return 1
  IPCTALK_WORK_ROOT="$root"
  IPCTALK_WORK="$IPCTALK_WORK_ROOT/work"
  exec {IPCTALK_CLAIMS}< <(exec "$2/ipc_workdir" "$IPCTALK_WORK")
  maker=$!
  read -r -u "$IPCTALK_CLAIMS" ready && [ "$ready" = ready ] && return 0
  # A maker not heard from may still be making the folder: it ends (its stop waits until the
  # folder is whole) before the caller removes the folder, or the removal would race it.
  kill -TERM "$maker" 2>/dev/null || true
  wait "$maker" 2>/dev/null || true
  return 1
}

# Whether DIR is a temporary folder that ipctalk_workdir NAME made: an absolute name that is not
# the top of the file system, ending in ipctalk-NAME.XXXXXX, a folder and no link. Only such a
# folder is ever removed. Usage: ipctalk_own_root DIR NAME
ipctalk_own_root() {
  case "$1" in /*/ipctalk-"$2".??????) ;; *) return 1 ;; esac
  [ -d "$1" ] && [ ! -L "$1" ]
}

# Removes every queue and segment that stands under the keys of the working folder DIR, which
# ipctalk_workdir proved free. Usage: ipctalk_tidy DIR BIN
ipctalk_tidy() {
  "$2/ipc_tidy" "$1"
}

# The demonstration's scenes by name, in order: scenes/NN-NAME.sh beside this file.
ipctalk_scenes() {
  local f n dir
  dir="${BASH_SOURCE[0]%/*}"
  [ "$dir" != "${BASH_SOURCE[0]}" ] || dir=.
  dir="$dir/scenes"
  for f in "$dir"/[0-9][0-9]-*.sh; do
    # A pattern that matched nothing stands for itself: the folder could not be read, or holds
    # no scene. ls says why it could not be read.
    if [ ! -e "$f" ]; then
      ls -- "$dir" >/dev/null || true
      echo "demo: no scene can be read in $dir" >&2
      return 1
    fi
    n="${f##*/[0-9][0-9]-}"
    echo "${n%.sh}"
  done
}
