# shellcheck shell=bash
# What the demonstration's runner and the developers' scripts share: a private IPC namespace
# where the machine gives one, working folders whose keys are free, their clean-up, and the
# list of scenes.

# Prints the command prefix that gives a private IPC namespace, or nothing where none can be had.
ipctalk_private_ipc() {
  if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
    echo "unshare --ipc"
  elif unshare --user --map-current-user --ipc true 2>/dev/null; then
    echo "unshare --user --map-current-user --ipc"
  fi
}

# Makes a working folder whose key files give keys under which nothing stands (ipc_workdir,
# from BIN). Sets IPCTALK_WORK to the folder and IPCTALK_WORK_ROOT to the temporary folder that
# holds it, which the caller removes. Inside the test suite the claims on the keys stay held
# until this shell exits. Usage: ipctalk_workdir NAME BIN
ipctalk_workdir() {
  local ready="" root
  root="$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-$1.XXXXXX")" || return 1
  # By its absolute name: a relative TMPDIR would name another place once the caller moves.
  IPCTALK_WORK_ROOT="$(cd "$root" && pwd)" || return 1
  IPCTALK_WORK="$IPCTALK_WORK_ROOT/work"
  exec {IPCTALK_CLAIMS}< <(exec "$2/ipc_workdir" "$IPCTALK_WORK")
  read -r -u "$IPCTALK_CLAIMS" ready && [ "$ready" = ready ]
}

# Removes every queue and segment that stands under the keys of the working folder DIR, which
# ipctalk_workdir proved free. Usage: ipctalk_tidy DIR BIN
ipctalk_tidy() {
  "$2/ipc_tidy" "$1"
}

# The demonstration's scenes by name, in order: scenes/NN-NAME.sh beside this file.
ipctalk_scenes() {
  local f n
  for f in "$(dirname "${BASH_SOURCE[0]}")"/scenes/[0-9][0-9]-*.sh; do
    n="${f##*/[0-9][0-9]-}"
    echo "${n%.sh}"
  done
}
