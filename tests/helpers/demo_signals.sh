#!/usr/bin/env bash
# Sends the demonstration SIGINT, SIGTERM or SIGHUP while talker1 waits for the relay, as
# scripts/demo and ipctalk demo start it: each must end it at once with the signal's status,
# leaving no process and no folder, also where SIGINT came ignored (a shell ignores it for what
# it starts in the background) and where it came at its default.
set -uo pipefail
case "${1:-}" in -*) echo "demo_signals.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 1 ] || { echo "usage: demo_signals.sh BIN" >&2; exit 2; }
bin="$1"
dir=$(dirname -- "$0") && [ -n "$dir" ] || { echo "demo-signals: cannot find its own folder"; exit 1; }
demo=$(cd "$dir/../../demo" && pwd) && [ -n "$demo" ] || { echo "demo-signals: cannot enter $dir/../../demo"; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-signals.XXXXXX") && [ -n "$tmp" ] || { echo "demo-signals: cannot make a scratch folder"; exit 1; }
trap 'rm -rf "$tmp"' EXIT
. "$demo/lib.sh"
private=$(ipctalk_private_ipc) || { echo "demo-signals: cannot learn whether a private IPC namespace can be had"; exit 1; }

# Prints a failure line and returns 1 unless the run ends as it must. Usage: try SIGNAL
# ignored|default|twice (SIGINT ignored at the start, at its default, or sent again and again)
try() {
  local sig="$1" start="$2" log="$tmp/$1-$2.log" pid work status number folder where n=0
  if [ "$start" = default ]; then
    env --default-signal=INT bash "$demo/run" "$bin" chat >"$log" 2>&1 &
  else
    bash "$demo/run" "$bin" chat >"$log" 2>&1 &
  fi
  pid=$!
  until grep -q "^\$ printf 'one" "$log"; do
    n=$((n + 1))
    [ "$n" -lt 400 ] && kill -0 "$pid" 2>/dev/null || { echo "$sig/$start: talker1 never started"; cat "$log"; return 1; }
    sleep 0.05
  done
  work=$(sed -n 's/^This demonstration works in \(.*\) and removes it at the end\.$/\1/p' "$log") ||
    { echo "$sig/$start: cannot read $log"; return 1; }
  if [ -n "$private" ] && ! grep -q '^It runs in an IPC namespace of its own' "$log"; then
    echo "$sig/$start: the transcript does not say it runs in a namespace of its own"; return 1
  fi
  kill "-$sig" "$pid"
  # More signals while the first one's clean-up runs (a second Ctrl-C, a group's signal that
  # comes twice) must not cut it short: they keep coming until the run has ended.
  if [ "$start" = twice ]; then
    while kill "-$sig" "$pid" 2>/dev/null; do sleep 0.001; done
  fi
  n=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$((n + 1))
    [ "$n" -lt 100 ] || { echo "$sig/$start: still running 5 s after SIG$sig"; kill -KILL "$pid"; return 1; }
    sleep 0.05
  done
  wait "$pid"
  status=$?
  number=$(kill -l "$sig") && [ -n "$number" ] || { echo "$sig/$start: no number for SIG$sig"; return 1; }
  [ "$status" -eq $((128 + number)) ] || { echo "$sig/$start: ended with status $status"; return 1; }
  [ -n "$work" ] || { echo "$sig/$start: it did not say where it works"; return 1; }
  folder=$(dirname -- "$work") && [ -n "$folder" ] || { echo "$sig/$start: no folder above $work"; return 1; }
  [ ! -e "$folder" ] || { echo "$sig/$start: left its folder $work"; return 1; }
  grep -q "^demo: stopped by SIG$sig; it removed its folder and every queue and segment it made\$" "$log" ||
    { echo "$sig/$start: it did not say that it stopped and cleaned up"; return 1; }
  for cwd in /proc/[0-9]*/cwd; do
    # A process that ended since the glob was read has no folder to name: nothing left there.
    where=$(readlink "$cwd" 2>/dev/null) || continue
    case "$where" in
      "$work"*) echo "$sig/$start: left process ${cwd//[^0-9]/} in $work"; return 1 ;;
    esac
  done
  return 0
}

pids=()
for run in INT:ignored INT:default INT:twice TERM:ignored HUP:ignored; do
  try "${run%:*}" "${run#*:}" &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ "$failed" -ne 0 ]; then
  for log in "$tmp"/*.log; do echo "--- ${log##*/}"; cat "$log"; done
fi
[ "$failed" -eq 0 ] && echo "demo-signals: SIGINT (ignored or not), SIGTERM and SIGHUP each end it cleanly"
exit "$failed"
