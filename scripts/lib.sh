# shellcheck shell=bash
# Shared by the developers' scripts: installs what the build needs, sets the flags of the
# package's hardened build, and brings in what they share with the demonstration.
# From this file's own folder, found without a substitution.
if [ "${BASH_SOURCE[0]%/*}" != "${BASH_SOURCE[0]}" ]; then
  . "${BASH_SOURCE[0]%/*}/../demo/lib.sh"
else
  . ../demo/lib.sh
fi

# Packages the build needs, and those that the named extras need (tests, or a command), by the
# command or file that shows them. Usage: ipctalk_need [tests] [COMMAND...]
ipctalk_need() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  command -v unshare >/dev/null || missing+=(util-linux)
  command -v ipcs >/dev/null || missing+=(util-linux)
  # ipc_watch: its tracer is compiled by clang for BPF and embedded through a bpftool skeleton.
  command -v clang >/dev/null || missing+=(clang)
  command -v bpftool >/dev/null || [ -x /usr/sbin/bpftool ] || missing+=(bpftool)
  [ -e /usr/include/bpf/libbpf.h ] || missing+=(libbpf-dev)
  # Its shadow of the queues keeps keyed digests of what it lets go.
  [ -e /usr/include/sodium.h ] || missing+=(libsodium-dev)
  for extra in "$@"; do
    case "$extra" in
      tests)
        [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
        [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
        command -v man >/dev/null || missing+=(man-db)
        command -v python3 >/dev/null || missing+=(python3)
        compgen -G '/usr/lib/*/faketime/libfaketime.so.1' >/dev/null || missing+=(faketime)
        command -v strace >/dev/null || missing+=(strace)
        [ -e /usr/share/unicode/PropList.txt ] || missing+=(unicode-data) ;;
      valgrind) command -v valgrind >/dev/null || missing+=(valgrind) ;;
      strace) command -v strace >/dev/null || missing+=(strace) ;;
      libclang-rt-14-dev) compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' >/dev/null ||
        missing+=(libclang-rt-14-dev) ;;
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
  if [ "$EUID" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing packages: ${missing[*]}; install them (as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 || { echo "apt-get update failed" >&2; exit 1; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    { echo "apt-get install ${missing[*]} failed" >&2; exit 1; }
}

# How many tests run at once: four a core, since the suite mostly waits (on the chat clients'
# pauses, on programs blocked in their calls); IPCTALK_TEST_JOBS, a whole number, overrides it.
# Usage: jobs="$(ipctalk_test_jobs)"
ipctalk_test_jobs() {
  local jobs="${IPCTALK_TEST_JOBS:-}" cores
  if [ -n "$jobs" ]; then
    [[ "$jobs" =~ ^[1-9][0-9]{0,3}$ ]] || { echo "IPCTALK_TEST_JOBS must be a whole number from 1 to 9999, not '$jobs'" >&2; return 1; }
    echo "$jobs"
    return 0
  fi
  cores="$(nproc)" || exit 1
  [[ "$cores" =~ ^[1-9][0-9]*$ ]] || { echo "nproc gave no count of cores: '$cores'" >&2; return 1; }
  echo $((4 * cores))
}

# Exports the compiler and linker flags of a hardened Debian build (fortify, stack protector,
# relro, bindnow), which the package is built with; CMake takes them at a build folder's first
# configure. Needs dpkg-buildflags (dpkg-dev). Usage: ipctalk_hardened_flags
ipctalk_hardened_flags() {
  local cppflags cflags cxxflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags="$(dpkg-buildflags --get CPPFLAGS)" || exit 1
  cflags="$(dpkg-buildflags --get CFLAGS)" || exit 1
  cxxflags="$(dpkg-buildflags --get CXXFLAGS)" || exit 1
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" || exit 1
  # Flags that could not be had would build an unhardened package under a hardened name.
  [ -n "$cflags" ] && [ -n "$cxxflags" ] && [ -n "$LDFLAGS" ] || { echo "dpkg-buildflags gave no flags" >&2; exit 1; }
  CFLAGS="$cflags $cppflags"
  CXXFLAGS="$cxxflags $cppflags"
  export CFLAGS CXXFLAGS LDFLAGS
}
