#!/usr/bin/env bash
# Holds each page's EXIT STATUS to its program: one row a documented ending (command, the
# status, and the shell lines that reach it in an empty folder), run against the build's own
# commands in an IPC namespace of its own; the status must be the row's, and the page's EXIT
# STATUS must name it (a status of its own, or the words given). Every command of the build's
# lists has rows, and every status a page lists as a status of its own has one. Needs root or
# user namespaces; without them it says so and ends 77 (skipped). Usage: page_statuses.sh BIN SOURCE BUILD
set -euo pipefail
case "${1:-}" in -*) echo "page_statuses.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 3 ] || { echo "usage: page_statuses.sh BIN SOURCE BUILD" >&2; exit 2; }
fail() { echo "page statuses: $*"; exit 1; }
bin=$(cd "$1" && pwd) || fail "cannot enter $1"
source=$(cd "$2" && pwd) || fail "cannot enter $2"
build=$(cd "$3" && pwd) || fail "cannot enter $3"
if [ "$EUID" -eq 0 ]; then isolate=(unshare --ipc); else isolate=(unshare --user --map-root-user --ipc); fi
"${isolate[@]}" true 2>/dev/null || { echo "page statuses: skipped: no IPC namespace of its own (${isolate[*]})"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ipctalk-statuses.XXXXXX") || fail "cannot make a scratch folder"
case "$tmp" in /*/ipctalk-statuses.??????) [ -d "$tmp" ] || fail "mktemp gave no folder: '$tmp'" ;; *) fail "mktemp gave no folder: '$tmp'" ;; esac
trap 'rm -rf "$tmp"' EXIT

# A stand-in that runs until stopped: started, seen ready in its log, then stopped with SIGTERM.
stopped() { echo "touch chat q; $1 >log 2>&1 & until grep -q '$2' log; do kill -0 \$! || break; sleep 0.01; done; kill -TERM \$!; wait \$!"; }
relay_stopped=$(stopped chat_relay serving) || fail "cannot write the relay's row"
desk_stopped=$(stopped desk_server waiting) || fail "cannot write the desk server's row"
# command | status | the words its EXIT STATUS uses for it (empty: the status as a tag of its own) | shell lines
rows=$(cat <<ROWS
talker1|0||touch chat; talker1 </dev/null
talker1|1||talker1 </dev/null
talker2|0||touch q; talker2 </dev/null
talker2|1||talker2 </dev/null
talker3|0||touch q; talker3 </dev/null
talker3|1||talker3 </dev/null
poster|0||poster </dev/null
poster|1||poster <.
segreader|0||touch shmfile; seg_writer text >/dev/null; segreader
segreader|1||segreader
fdreader|0||echo text | fdreader 0
fdreader|1||fdreader 9
fdreader|2||fdreader
fdreader|2||fdreader ten
greeter|0||greeter
greeter|1||greeter >/dev/full
chunkecho|0||echo text | chunkecho
chunkecho|1||chunkecho <.
chat_relay|0||$relay_stopped
chat_relay|1||touch chat q; chat_relay >/dev/full
chat_relay|2||chat_relay x
desk_server|0||$desk_stopped
desk_server|1||desk_server >/dev/full
desk_server|2||desk_server x
seg_writer|0||touch shmfile; seg_writer text
seg_writer|1||seg_writer text
seg_writer|2||seg_writer
seg_writer|2||touch shmfile; seg_writer text 0
pipe_launcher|0|The reader's exit status|pipe_launcher fdreader text
pipe_launcher|3|The reader's exit status|printf '#!/bin/sh\\nexit 3\\n' >reader; chmod +x reader; pipe_launcher ./reader text
pipe_launcher|127|127 when the reader could not be started|pipe_launcher no-such-reader text
pipe_launcher|2|2 for wrong arguments|pipe_launcher fdreader
exec_launcher|0|The program's exit status|exec_launcher greeter
exec_launcher|127|127 when the program could not be started|exec_launcher no-such-program
exec_launcher|2|2 for wrong arguments|exec_launcher
ipc_tidy|0||touch q; ipc_tidy q q A
ipc_tidy|1||ipc_tidy q no-such-file A
ipc_tidy|2||ipc_tidy q q
ipc_peek|0||echo text | poster; ipc_peek q . M
ipc_peek|1||touch q; ipc_peek q q A
ipc_peek|2||ipc_peek x
ipc_peek|1|cannot be read in one pass here|touch q; talker2 </dev/null >/dev/null; unshare --user --map-root-user ipc_peek --walk q q A
ipc_peek|2||ipc_peek --copy --walk q q A
ipc_workdir|0||ipc_workdir made
ipc_workdir|1||mkdir made; ipc_workdir made
ipc_workdir|2||ipc_workdir
ROWS
) || fail "cannot write the rows"
# The tracer is built only where its build packages are: its rows stand where it does.
if grep -qx ipc_watch "$build/tools.txt"; then
  rows+=$'\n'"ipc_watch|0|0 when it ended by|ipc_watch --for 1 --quiet-polls"
  rows+=$'\n'"ipc_watch|1|1 also for a failure to trace under|unshare --user --map-root-user ipc_watch --exact --for 1"
  rows+=$'\n'"ipc_watch|2|2 for a usage error|ipc_watch --no-such-option"
fi
bad=0
n=0
while IFS='|' read -r name want words lines; do
  n=$((n + 1))
  work="$tmp/$n"
  mkdir "$work"
  status=0
  (cd "$work" && timeout -s KILL 20 "${isolate[@]}" env PATH="$bin:/usr/bin:/bin" bash -c "$lines" >"$work/out" 2>&1) || status=$?
  if [ "$status" -ne "$want" ]; then
    shown=$(head -c 300 "$work/out") || shown="(no output)"
    echo "$name: '$lines' ended $status, not $want: $shown"
    bad=1
  fi
  page=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$source/man/$name.1" 2>/dev/null | sed -n '/^EXIT STATUS/,/^[A-Z]/p' | sed '1d;$d') ||
    fail "cannot render $name(1)"
  if [ -n "$words" ]; then
    grep -qF -- "$words" <<<"$page" || { echo "$name(1) does not say '$words' in EXIT STATUS"; bad=1; }
  else
    grep -qE "^ {7}$want( |\$)" <<<"$page" || { echo "$name(1) does not list status $want"; bad=1; }
  fi
done <<<"$rows"
# Every command has rows, and every status a page lists as one of its own has a row.
while IFS= read -r name; do
  grep -q "^$name|" <<<"$rows" || { echo "$name has no row"; bad=1; continue; }
  page=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$source/man/$name.1" 2>/dev/null | sed -n '/^EXIT STATUS/,/^[A-Z]/p') ||
    fail "cannot render $name(1)"
  # grep finds no status: a page that lists none of its own.
  statuses=$(grep -oE '^ {7}[0-9]+( |$)' <<<"$page" | tr -d ' ') || statuses=""
  for listed in $statuses; do
    grep -q "^$name|$listed|" <<<"$rows" || { echo "$name(1) lists status $listed, which no row reaches"; bad=1; }
  done
done < <(cat "$build/programs.txt" "$build/peers.txt" "$build/tools.txt")
[ "$bad" -eq 0 ] || fail "the pages above say other endings than their programs have"
commands=$(cat "$build/programs.txt" "$build/peers.txt" "$build/tools.txt" | wc -l) || fail "cannot count the commands of $build"
echo "page statuses: $n endings of $commands commands as their pages say"
