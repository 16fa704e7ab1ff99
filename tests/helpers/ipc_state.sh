#!/usr/bin/env bash
# The suite's leak check, as a CTest fixture around every test; each test judges its own keys
# when it ends, and this is the last net, for what a test could not judge (a test that died).
#   ipc_state.sh begin DIR   records what stands in the IPC namespace and forgets old claims
#   ipc_state.sh end DIR     fails if the suite left a queue or segment behind
# Left behind means: an object that was not there at the beginning, made by the suite's user
# (or, as root, by nobody, whom tests run programs as) under a key of a claim that never ended:
# the suite's claims (tests/claims.h) log each claim's start ("KEY TIME") and, when its test has
# judged and removed what stood under the key, its end ("KEY TIME end"). A claim without an end
# (a test that died, a script's folder made by tests/helpers/suite_workdir) counts from its
# start. Keys collide and anyone, the suite's own user at a shell or in another checkout
# included, may use any key once it is let go, so an object under a key whose claims all ended
# is no leak of the suite's. In a private namespace
# (IPCTALK_PRIVATE_IPC=1) the suite was alone: any object of its users made since counts.
set -euo pipefail
usage() { echo "usage: ipc_state.sh begin|end DIR" >&2; exit 2; }
case "${1:-}" in -*) echo "ipc_state.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 2 ] || usage
action="$1"
dir="$2"

# "key id kind creator ctime" of every queue and segment, one a line.
objects() {
  awk 'FNR > 1 && FILENAME ~ /msg$/ { print $1, $2, "queue", $10, $14 }
       FNR > 1 && FILENAME ~ /shm$/ { print $1, $2, "segment", $10, $14 }' /proc/sysvipc/msg /proc/sysvipc/shm | sort
}

case "$action" in
  begin)
    mkdir -p "$dir/locks"
    rm -f "$dir/locks/"* "$dir/proven"
    : >"$dir/proven"
    date +%s >"$dir/began"
    objects >"$dir/before"
    count=$(wc -l <"$dir/before") || { echo "ipc state: cannot count what stands in $dir/before" >&2; exit 1; }
    echo "ipc state: $count queue(s) and segment(s) stand before the suite"
    ;;
  end)
    began=$(cat "$dir/began") || began=""
    [[ "$began" =~ ^[0-9]+$ ]] || { echo "leak check: no record of the suite's beginning in $dir/began" >&2; exit 1; }
    uid=$(id -u) && [ -n "$uid" ] || { echo "leak check: cannot learn the suite's user" >&2; exit 1; }
    users=" $uid "
    [ "$uid" -ne 0 ] || users+="65534 "
    objects >"$dir/after"
    new=$(comm -13 "$dir/before" "$dir/after") || { echo "leak check: cannot compare $dir/before with $dir/after" >&2; exit 1; }
    leaks=$(printf '%s\n' "$new" | awk -v file="$dir/proven" -v private="${IPCTALK_PRIVATE_IPC:-0}" \
      -v users="$users" -v began="$began" '
      # Each claim is "KEY START", and "KEY TIME end" once its test let go.
      BEGIN {
        while ((getline line < file) > 0) {
          n = split(line, f, " ")
          if (n == 2) starts[f[1]] = starts[f[1]] " " f[2]
          if (n == 3 && f[3] == "end") ends[f[1]] = ends[f[1]] " " f[2]
        }
      }
      # Whether an object made at second `made` under `key` counts: a claim that ended was
      # judged by its own test when it ended (whatever it made was removed, or failed that test),
      # so only a claim with no end (a test that died, the folder of a script) can leave
      # something unjudged, from its start on. The end of a claim is the earliest end logged at
      # or after its start.
      function open_claim(key, made,   s, e, i, j, start, ended) {
        split(starts[key], s, " ")
        split(ends[key], e, " ")
        for (i in s) {
          start = s[i] + 0
          if (made < start) continue
          ended = 0
          for (j in e) if (e[j] + 0 >= start) ended = 1
          if (!ended) return 1
        }
        return 0
      }
      NF && index(users, " " $4 " ") && $5 >= began && (private == 1 || (($1 in starts) && open_claim($1, $5))) {
        printf "%s key %d (0x%08x), id %s, made by uid %s, %d s after the suite began\n",
          $3, $1, $1 < 0 ? $1 + 4294967296 : $1, $2, $4, $5 - began }') ||
      { echo "leak check: cannot judge what was made since the suite began" >&2; exit 1; }
    checked=$(awk 'NF == 2 { print $1 }' "$dir/proven" | sort -u | wc -l) ||
      { echo "leak check: cannot read the claims of $dir/proven" >&2; exit 1; }
    if [ -n "$leaks" ]; then
      echo "leak check: the suite left these behind:"
      printf '%s\n' "$leaks"
      exit 1
    fi
    echo "leak check: nothing left behind under the $checked key(s) the suite used"
    ;;
  *) usage ;;
esac
