# Shared by the scripts: installs what the build needs and runs commands in a private IPC
# namespace where the machine allows it.

# Packages the build needs, and those that the named extras need (tests, or a command), by the
# command or file that shows them. Usage: ipctalk_need [tests] [COMMAND...]
ipctalk_need() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  command -v unshare >/dev/null || missing+=(util-linux)
  command -v ipcs >/dev/null || missing+=(util-linux)
  for extra in "$@"; do
    case "$extra" in
      tests)
        [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
        [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
        command -v man >/dev/null || missing+=(man-db) ;;
      valgrind) command -v valgrind >/dev/null || missing+=(valgrind) ;;
      strace) command -v strace >/dev/null || missing+=(strace) ;;
      dpkg-shlibdeps) command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev) ;;
      /usr/bin/time) [ -x /usr/bin/time ] || missing+=(time) ;;
      benchmark) [ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev) ;;
      aarch64-linux-gnu-g++) command -v "$extra" >/dev/null || missing+=(g++-aarch64-linux-gnu) ;;
      i686-linux-gnu-g++) command -v "$extra" >/dev/null || missing+=(g++-i686-linux-gnu) ;;
      qemu-aarch64-static) command -v "$extra" >/dev/null || missing+=(qemu-user-static) ;;
      update-binfmts) command -v "$extra" >/dev/null || missing+=(binfmt-support) ;;
      *) command -v "$extra" >/dev/null || missing+=("$extra") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing packages: ${missing[*]}; install them (as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 || { echo "apt-get update failed" >&2; exit 1; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    { echo "apt-get install ${missing[*]} failed" >&2; exit 1; }
}

# Exports the compiler and linker flags of a hardened Debian build (fortify, stack protector,
# relro, bindnow), which the package is built with; CMake takes them at a build folder's first
# configure. Needs dpkg-buildflags (dpkg-dev). Usage: ipctalk_hardened_flags
ipctalk_hardened_flags() {
  local cppflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags="$(dpkg-buildflags --get CPPFLAGS)"
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  export CFLAGS CXXFLAGS LDFLAGS
}

# Prints the command prefix that gives a private IPC namespace, or nothing where none can be had.
ipctalk_private_ipc() {
  if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
    echo "unshare --ipc"
  elif unshare --user --map-current-user --ipc true 2>/dev/null; then
    echo "unshare --user --map-current-user --ipc"
  fi
}

# Makes a working folder whose key files ("." and "chat", "q", "shmfile") give keys under which
# nothing stands (ipc_workdir, from BIN). Sets IPCTALK_WORK to the folder and IPCTALK_WORK_ROOT
# to the temporary folder that holds it, which the caller removes. Inside the test suite the
# claims on the keys stay held until this shell exits. Usage: ipctalk_workdir NAME BIN
ipctalk_workdir() {
  local ready=""
  IPCTALK_WORK_ROOT="$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-$1.XXXXXX")"
  IPCTALK_WORK="$IPCTALK_WORK_ROOT/work"
  exec {IPCTALK_CLAIMS}< <(exec "$2/ipc_workdir" "$IPCTALK_WORK")
  read -r -u "$IPCTALK_CLAIMS" ready && [ "$ready" = ready ]
}

# Runs the demonstration's scenes (run, beside this file) with the programs in BIN: in a
# private IPC namespace where the machine gives one, and with the stop signals at their
# defaults, so that Ctrl-C ends it even where the caller left SIGINT ignored (a shell does for
# what it starts in the background). Usage: ipctalk_run_scenes BIN [SCENE...]
ipctalk_run_scenes() {
  local prefix private=0
  prefix="$(ipctalk_private_ipc)"
  [ -z "$prefix" ] || private=1
  exec env --default-signal=INT,TERM,HUP IPCTALK_DEMO_PRIVATE="$private" $prefix \
    bash "$(dirname "${BASH_SOURCE[0]}")/run" "$@"
}

# The demonstration's scenes by name, in order: scripts/scenes/NN-NAME.sh.
ipctalk_scenes() {
  local f n
  for f in "$(dirname "${BASH_SOURCE[0]}")"/scenes/[0-9][0-9]-*.sh; do
    n="${f##*/[0-9][0-9]-}"
    echo "${n%.sh}"
  done
}

# Fails with status 2 unless every NAME is a scene. Usage: ipctalk_check_scenes NAME...
ipctalk_check_scenes() {
  local name
  for name in "$@"; do
    ipctalk_scenes | grep -x -- "$name" >/dev/null ||
      { echo "demo: no scene '$name'; the scenes are: $(ipctalk_scenes | tr '\n' ' ' | sed 's/ $//')" >&2; exit 2; }
  done
}

# Removes every queue and segment that stands under the keys of the key files in DIR, which
# ipctalk_workdir proved free. Usage: ipctalk_tidy DIR BIN
ipctalk_tidy() {
  local dir="$1" bin="$2" object
  for object in "chat A q" "q A q" ". M q" "shmfile S m"; do
    set -- $object
    [ -e "$dir/$1" ] && (cd "$dir" && "$bin/ipc_tidy" "$3" "$1" "$2")
  done
  return 0
}
