# Shared by the scripts: installs what the build needs and runs commands in a private IPC
# namespace where the machine allows it.

# Packages the build, the tests and the benchmarks need, by the command or file that shows them.
ipctalk_need() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
  command -v unshare >/dev/null || missing+=(util-linux)
  command -v ipcs >/dev/null || missing+=(util-linux)
  for extra in "$@"; do
    case "$extra" in
      valgrind) command -v valgrind >/dev/null || missing+=(valgrind) ;;
      strace) command -v strace >/dev/null || missing+=(strace) ;;
      /usr/bin/time) [ -x /usr/bin/time ] || missing+=(time) ;;
      benchmark) [ -e /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev) ;;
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

# Prints the command prefix that gives a private IPC namespace, or nothing where none can be had.
ipctalk_private_ipc() {
  if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
    echo "unshare --ipc"
  elif unshare --user --map-current-user --ipc true 2>/dev/null; then
    echo "unshare --user --map-current-user --ipc"
  fi
}

# Removes every queue and segment that the programs make under the key files in DIR, using the
# ipc_tidy stand-in from BIN. Usage: ipctalk_tidy DIR BIN
ipctalk_tidy() {
  local dir="$1" bin="$2" object
  for object in "chat A q" "q A q" ". M q" "shmfile S m"; do
    set -- $object
    [ -e "$dir/$1" ] && (cd "$dir" && "$bin/ipc_tidy" "$3" "$1" "$2")
  done
  return 0
}
