#!/usr/bin/env bash
# The suite's leak check, as a CTest fixture around every test.
#   ipc_state.sh begin DIR   records what stands in the IPC namespace and forgets old claims
#   ipc_state.sh end DIR     fails if the suite left a queue or segment behind
# Left behind means: under a key that a test proved free (the harness logs each one), any
# object that was not there at the beginning; in a private namespace (IPCTALK_PRIVATE_IPC=1),
# any object at all that was not there at the beginning, since the suite was alone in it.
set -euo pipefail
action="$1"
dir="$2"

# "key id" of every queue and segment, one a line.
objects() { awk 'FNR > 1 { print $1, $2 }' /proc/sysvipc/msg /proc/sysvipc/shm | sort; }

case "$action" in
  begin)
    mkdir -p "$dir/locks"
    rm -f "$dir/locks/"* "$dir/proven"
    : >"$dir/proven"
    objects >"$dir/before"
    echo "ipc state: $(wc -l <"$dir/before") queue(s) and segment(s) stand before the suite"
    ;;
  end)
    objects >"$dir/after"
    new=$(comm -13 "$dir/before" "$dir/after")
    if [ "${IPCTALK_PRIVATE_IPC:-0}" = 1 ]; then
      leaks="$new"
    else
      leaks=$(printf '%s\n' "$new" | awk -v file="$dir/proven" '
        BEGIN { while ((getline key < file) > 0) proven[key] = 1 }
        NF && ($1 in proven)')
    fi
    checked=$(sort -u "$dir/proven" | grep -c . || true)
    if [ -n "$leaks" ]; then
      echo "leak check: the suite left these behind (key id):"
      printf '%s\n' "$leaks"
      exit 1
    fi
    echo "leak check: nothing left behind under the $checked key(s) the suite used"
    ;;
  *)
    echo "usage: ipc_state.sh begin|end DIR" >&2
    exit 2
    ;;
esac
