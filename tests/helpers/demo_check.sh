#!/usr/bin/env bash
# Runs every scene of the demonstration as scripts/demo does: it must end with status 0 and
# show, in this order, what each scene teaches.
set -uo pipefail
case "${1:-}" in -*) echo "demo_check.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 1 ] || { echo "usage: demo_check.sh BIN" >&2; exit 2; }
bin="$1"
dir=$(dirname -- "$0") && [ -n "$dir" ] || { echo "demo-check: cannot find its own folder"; exit 1; }
here=$(cd "$dir" && pwd) && [ -n "$here" ] || { echo "demo-check: cannot enter its own folder $dir"; exit 1; }
# An unknown scene is refused before anything runs.
bash "$here/../../demo/run" "$bin" no-such-scene >/dev/null 2>&1
[ $? -eq 2 ] || { echo "demo-check: an unknown scene was not refused with status 2"; exit 1; }
# Whatever TMPDIR holds, it makes nothing it does not remove: a folder that is not there is
# refused by name before anything is made, a relative one works from wherever it was named.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-tmpdir.XXXXXX") && [ -n "$scratch" ] || { echo "demo-check: cannot make a scratch folder"; exit 1; }
trap 'rm -rf "$scratch"' EXIT
status=0
out=$(cd "$scratch" && TMPDIR="$scratch/none" bash "$here/../../demo/run" "$bin" pipes 2>&1) || status=$?
[ "$status" -eq 1 ] && grep -q "^demo: cannot make a working folder under $scratch/none\$" <<<"$out" ||
  { echo "demo-check: a missing TMPDIR: status $status: $out"; exit 1; }
mkdir "$scratch/rel" "$scratch/odd dir"
out=$(cd "$scratch" && TMPDIR=rel bash "$here/../../demo/run" "$bin" pipes 2>&1) ||
  { echo "demo-check: a relative TMPDIR failed: $out"; exit 1; }
out=$(cd "$scratch" && TMPDIR="$scratch/odd dir" bash "$here/../../demo/run" "$bin" pipes 2>&1) ||
  { echo "demo-check: a TMPDIR with a blank failed: $out"; exit 1; }
left=$(find "$scratch" -mindepth 1 -not -path "$scratch/rel" -not -path "$scratch/odd dir") ||
  { echo "demo-check: cannot look through $scratch"; exit 1; }
[ -z "$left" ] || { echo "demo-check: left behind under TMPDIR: $left"; exit 1; }
# A demonstration that hangs is stopped before CTest's deadline, by the signal it cleans up on,
# so that a failing run still leaves nothing behind.
status=0
out=$(timeout -s TERM 60 bash "$here/../../demo/run" "$bin" 2>&1) || status=$?
printf '%s\n' "$out"
[ "$status" -ne 124 ] || { echo "demo-check: the demonstration did not end within 60 s; stopped"; exit 1; }
[ "$status" -eq 0 ] || { echo "demo-check: the demonstration ended with status $status"; exit 1; }
# Each pattern (grep -E) must match a line after the line that matched the one before it.
at=0
while IFS= read -r want; do
  [ -n "$want" ] || continue
  # No match is an empty answer with a failing status: both mean the line is not there. grep
  # stops at its first match, and tail may then die writing the rest: a number given counts.
  n=$(tail -n +"$((at + 1))" <<<"$out" | grep -nE -m1 -- "$want" | cut -d: -f1) || [ -n "$n" ] || n=""
  [ -n "$n" ] || { echo "demo-check: after line $at, no line like '$want'"; exit 1; }
  at=$((at + n))
done <<'ORDER'
^  \| #1  type 3 \(for the relay\)  100 bytes  "hello from talker3\\n"$
^\$ chat_relay >relay.log 2>&1 &$
^  \| #1  type 2 \(for talker2\)  100 bytes  "hello from talker3\\n"$
^  \| hello from talker2$
^  \| hello from talker3$
relay heard: five
^\$ kill -INT [0-9]+    # what Ctrl-C in its terminal sends$
^  \| #2  type 1 \(to SERVER\)  1024 bytes  from pid [0-9]+  "A second line\\n"$
^\$ desk_server >desk.log 2>&1 &$
^  \| queue of \., 'M' .*: owner .*, mode 0666, 0 messages, 0 of [0-9]+ bytes;
^\$ kill -INT [0-9]+    # what Ctrl-C in its terminal sends$
desk server: from [0-9]+: A second line
^  \| text  "Text left in shared memory by the writer"$
^\$ segreader$
Data read from memory: Text left in shared memory
buffer: Hello through the pipe
this program is called by child program
\(chunkecho\) - EFGHI
^All scenes done
ORDER
# It says it runs in a namespace of its own exactly where the machine gives it one.
. "$here/../../demo/lib.sh"
private=$(ipctalk_private_ipc) || { echo "demo-check: cannot learn whether a private IPC namespace can be had"; exit 1; }
if [ -n "$private" ]; then
  grep -q '^It runs in an IPC namespace of its own' <<<"$out" || { echo "demo-check: it does not say it runs in a namespace of its own"; exit 1; }
else
  ! grep -q 'an IPC namespace of its own' <<<"$out" || { echo "demo-check: it claims a private namespace"; exit 1; }
fi
