#!/usr/bin/env bash
# Runs every scene of the demonstration as scripts/demo does: it must end with status 0 and
# show each scene's result.
set -uo pipefail
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# An unknown scene is refused before anything runs.
bash "$here/../scripts/demo-scenes" "$bin" no-such-scene >/dev/null 2>&1
[ $? -eq 2 ] || { echo "demo-check: an unknown scene was not refused with status 2"; exit 1; }
out=$(bash "$here/../scripts/demo-scenes" "$bin" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "demo-check: the demonstration ended with status $status"; exit 1; }
for want in 'relay heard: five' 'desk server: from [0-9]*: A second line' \
  'Data read from memory: Text left in shared memory' 'buffer: Hello through the pipe' \
  'this program is called by child program' '(chunkecho) - EFGHI' 'All scenes done'; do
  grep -q -- "$want" <<<"$out" || { echo "demo-check: no line like '$want'"; exit 1; }
done
