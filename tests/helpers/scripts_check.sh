#!/usr/bin/env bash
# The scripts at the keyboard: --help goes to standard output with status 0 and no line ending
# in a blank; what they cannot do is refused with status 2 and a line that says why, before
# anything is built or run.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fail=0
check() {
  local want_status="$1" want_err="$2" out err status
  local script="$3"
  shift 3
  out=$(bash "$root/$script" "$@" 2>"$tmp/err") && status=0 || status=$?
  err=$(cat "$tmp/err")
  if [ "$status" -ne "$want_status" ]; then echo "scripts-check: $*: status $status, not $want_status"; fail=1; fi
  if [ "$want_status" -eq 0 ]; then
    [ -z "$err" ] || { echo "scripts-check: $*: said on standard error: $err"; fail=1; }
    grep -q '^usage: ' <<<"$out" || { echo "scripts-check: $*: no usage on standard output"; fail=1; }
    ! grep -q ' $' <<<"$out" || { echo "scripts-check: $*: a line ends in a blank"; fail=1; }
    ! grep -qE '^(set |#!)' <<<"$out" || { echo "scripts-check: $*: a line of the script itself shows"; fail=1; }
  else
    [ -z "$out" ] || { echo "scripts-check: $*: printed on standard output: $out"; fail=1; }
    grep -qF -- "$want_err" <<<"$err" || { echo "scripts-check: $*: no '$want_err' in: $err"; fail=1; }
    ! grep -q ' $' <<<"$err" || { echo "scripts-check: $*: a line ends in a blank"; fail=1; }
  fi
}
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-scripts.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
for script in test demo test-plain test-conditions test-arm64 package check-package bench lint; do
  check 0 "" "scripts/$script" --help
done
for preset in demo bench lint arm64; do
  check 2 "scripts/test: the preset '$preset' runs no tests; use ci, sanitize, clang, memcheck or default" scripts/test "$preset"
done
check 2 "scripts/test: no preset 'nosuch'" scripts/test nosuch
check 2 "scripts/test: unknown option '--bogus'" scripts/test --bogus
check 2 "scripts/demo: unknown option '--bogus'" scripts/demo --bogus
check 2 "demo: no scene 'nosuch'; the scenes are: chat desk pipes" scripts/demo nosuch
[ "$fail" -eq 0 ] && echo "scripts-check: the scripts' help and refusals are as they must be"
exit "$fail"
