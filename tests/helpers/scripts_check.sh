#!/usr/bin/env bash
# The scripts at the keyboard: --help goes to standard output with status 0 and no line ending
# in a blank; what they cannot do is refused with status 2 and a line that says why, before
# anything is built or run. Every script of the tree (each file with a #! line in scripts/,
# demo/, frontend/, tests/helpers/ and .ci/, so that one added later is checked by being
# there) refuses an unknown argument with status 2, said on standard error, before it does
# anything: it runs with no command on PATH, so that a script that went on would fail on its
# first command.
set -uo pipefail
case "${1:-}" in -*) echo "scripts_check.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 0 ] || { echo "usage: scripts_check.sh" >&2; exit 2; }
dir=$(dirname -- "$0") && [ -n "$dir" ] || { echo "scripts-check: cannot find its own folder"; exit 1; }
root=$(cd "$dir/../.." && pwd) || { echo "scripts-check: cannot enter $dir/../.."; exit 1; }
[ -d "$root/scripts" ] || { echo "scripts-check: no checkout at '$root'"; exit 1; }
fail=0
check() {
  local want_status="$1" want_err="$2" out err status
  local script="$3"
  shift 3
  out=$(bash "$root/$script" "$@" 2>"$tmp/err") && status=0 || status=$?
  err=$(cat "$tmp/err") || err="(standard error unreadable)"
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
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-scripts.XXXXXX") || tmp=""
[ -n "$tmp" ] && [ -d "$tmp" ] && [ "${tmp#/}" != "$tmp" ] || { echo "scripts-check: mktemp gave no folder: '$tmp'"; exit 1; }
trap 'rm -rf "$tmp"' EXIT

checked=0
while IFS= read -r -d '' script; do
  head -c 2 "$script" | grep -q '^#!' || continue
  [ "${script%.in}" = "$script" ] || continue  # a template, made into a script by the build
  checked=$((checked + 1))
  name="${script#"$root"/}"
  out=$(cd "$tmp" && env -i PATH=/no-commands-here /bin/bash "$script" --no-such-option 2>"$tmp/err") && status=0 || status=$?
  err=$(cat "$tmp/err") || err="(standard error unreadable)"
  [ "$status" -eq 2 ] || { echo "scripts-check: $name --no-such-option: status $status, not 2: $err"; fail=1; }
  [ -z "$out" ] || { echo "scripts-check: $name --no-such-option: printed on standard output: $out"; fail=1; }
  grep -qF -- "--no-such-option" <<<"$err" || { echo "scripts-check: $name --no-such-option: not named on standard error: $err"; fail=1; }
done < <(find "$root/scripts" "$root/demo" "$root/frontend" "$root/tests/helpers" "$root/.ci" -type f -print0 | sort -z)
[ "$checked" -ge 15 ] || { echo "scripts-check: only $checked scripts found under $root"; fail=1; }
echo "scripts-check: $checked scripts tried with an unknown argument"
for script in test demo test-plain test-conditions test-loaded test-arm64 package check-package bench lint fuzz; do
  check 0 "" "scripts/$script" --help
done
for preset in demo bench lint arm64 fuzz; do
  check 2 "scripts/test: the preset '$preset' runs no tests; use ci, sanitize, clang, memcheck or default" scripts/test "$preset"
done
check 2 "scripts/test: no preset 'nosuch'" scripts/test nosuch
check 2 "scripts/test: unknown option '--bogus'" scripts/test --bogus
check 2 "scripts/demo: unknown option '--bogus'" scripts/demo --bogus
check 2 "scripts/fuzz: --long takes a whole number of seconds, not 'soon'" scripts/fuzz --long soon
check 2 "scripts/fuzz: unknown argument 'more'" scripts/fuzz --long 5 more
check 2 "demo: no scene 'nosuch'; the scenes are: chat desk pipes watch" scripts/demo nosuch
# A name that grep would take for two (a newline), or whose bytes would act on the terminal, is
# refused as every name that is no scene is, and shown quoted.
check 2 "demo: no scene \$'pipes\\nchat'; the scenes are: chat desk pipes watch" scripts/demo $'pipes\nchat'
check 2 "demo: no scene \$'\\E]0;owned\\a'; the scenes are:" scripts/demo $'\e]0;owned\a'
# Every command substitution of the shipped scripts, the developers' commands and the tests'
# scripts is checked (scripts/lint runs the same check); the check itself finds each kind it
# names.
mapfile -t substituting < <(cd "$root" && git ls-files scripts demo frontend tests/helpers .ci 2>/dev/null |
  grep -v -e '\.cc$' -e '\.h$' -e '\.py$' -e '\.txt$')
if [ ${#substituting[@]} -gt 0 ]; then
  (cd "$root" && python3 scripts/check-substitutions.py "${substituting[@]}") ||
    { echo "scripts-check: an unchecked substitution (above)"; fail=1; }
fi
printf '%s\n' 'for _ in $(seq 3); do :; done' 'x=$(a)' 'local y=$(b) || true' '[ "$(id -u)" = 0 ]' \
  'echo "$(date)"' 'z=$(c) || exit 1' 'if w=$(d); then :; fi' \
  'cat <<<word' 'v=$(e) || exit 1' 'word' 'u=$(comm <(f) <(g)) || exit 1' >"$tmp/unchecked.sh"
found=$(python3 "$root/scripts/check-substitutions.py" "$tmp/unchecked.sh") && status=0 || status=$?
lines=$(cut -d: -f2 <<<"$found" | tr '\n' ' ') || lines=""
[ "$status" -eq 1 ] && [ "$lines" = "1 2 3 4 5 " ] ||
  { echo "scripts-check: check-substitutions.py found lines '$lines' (status $status), not 1 to 5"; fail=1; }
# check-sizes.py, which scripts/lint runs over the tree, finds a kernel-side function one line
# over its bound, named even when a macro writes its head, and a file one line over; a
# function at the bound, an initializer and braces in strings or comments pass.
body() { for ((i = 0; i < $1; i++)); do echo "  n++;"; done; }
{
  printf '%s\n' 'static const int table[] = {' '  1,' '};' 'struct s {' '  int a;' '};'
  echo 'static int at_bound(int n) {'; body 59; echo '}'
  printf '%s\n' 'SEC("tp/x")' 'int BPF_PROG(over, int n) { /* { */'; body 59; printf '%s\n' '  return "}"[0];' '}'
} >"$tmp/sizes.bpf.c"
{ for ((i = 0; i < 351; i++)); do echo "int a$i;"; done; } >"$tmp/long.h"
{ for ((i = 0; i < 350; i++)); do echo "int a$i;"; done; } >"$tmp/full.h"
found=$(python3 "$root/scripts/check-sizes.py" "$tmp/sizes.bpf.c" "$tmp/long.h" "$tmp/full.h") && status=0 || status=$?
want="$tmp/sizes.bpf.c:69: function over is 61 lines, over 60
$tmp/long.h:1: 351 lines, over 350"
[ "$status" -eq 1 ] && [ "$found" = "$want" ] ||
  { echo "scripts-check: check-sizes.py said '$found' (status $status), not '$want'"; fail=1; }
[ "$fail" -eq 0 ] && echo "scripts-check: the scripts' help and refusals are as they must be"
exit "$fail"
