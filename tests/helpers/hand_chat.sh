#!/usr/bin/env bash
# Follows the README's hand chat as written, for two users at once: each user's three
# terminals run the README's setup lines (the PATH line naming BIN), the first then its line
# that starts clean, and then each one of its commands; talker2 and talker3 each type a line.
# Each user's folder holds yesterday's chat first: a talker2 line still waiting on the "q"
# queue, which today's talker3 must not print. Each user's talker2 must show that user's
# talker3 line through that user's relay, and talker3 that user's talker2 line, and nothing of
# the other user's. As root the second user is nobody; otherwise both are the caller, with homes
# of their own. Usage: hand_chat.sh BIN README
set -uo pipefail
case "${1:-}" in -*) echo "hand_chat.sh: unknown argument '$1'" >&2; exit 2 ;; esac
[ $# -eq 2 ] || { echo "usage: hand_chat.sh BIN README" >&2; exit 2; }
readme="$2"
fail() { echo "hand-chat: $*"; exit 1; }
# Both users must reach the programs and their homes: a folder of /tmp, which every user may
# search, holds a copy of the programs (the build may lie in a folder closed to others) and the
# homes. It is removed only once it is known to be the folder made here.
tmp=$(mktemp -d /tmp/ipctalk-hand-chat.XXXXXX) || fail "cannot make a folder under /tmp"
case "$tmp" in
  /tmp/ipctalk-hand-chat.??????) [ -d "$tmp" ] || fail "mktemp gave no folder: '$tmp'" ;;
  *) fail "mktemp gave no folder: '$tmp'" ;;
esac
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp" || fail "cannot open $tmp to the second user"
bin="$tmp/bin"
mkdir "$bin" || fail "cannot make $bin"
for p in chat_relay talker2 talker3 ipc_workdir ipc_tidy ipc_peek; do cp "$1/$p" "$bin/$p" || fail "cannot copy $p"; done

# Waits, up to SECONDS of the clock, until none of the PIDs runs; then kills what still runs.
ended_within() {
  local seconds="$1" deadline
  shift
  deadline=$((SECONDS + seconds))
  while kill -0 "$@" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { kill -KILL "$@" 2>/dev/null; return 1; }
    sleep 0.05
  done
  for pid in "$@"; do kill -0 "$pid" 2>/dev/null && return 1; done
  return 0
}

# The block of shell lines after a marker in the README.
block() { sed -n "/^<!-- hand chat: $1 -->\$/,/^\`\`\`\$/p" "$readme" | sed '1,2d;$d'; }
setup=$(block setup | sed "s|/absolute/path/to/checkout/build/demo/bin|$bin|") || fail "cannot read the setup lines of $readme"
commands=$(block commands | sed 's/ *#.*//') || fail "cannot read the commands of $readme"
once=$(block once | sed 's/ *#.*//') || fail "cannot read the line of $readme that starts the chat clean"
[ -n "$once" ] || fail "no line in the README that starts the chat clean"
setup_lines=$(wc -l <<<"$setup") || fail "cannot count the setup lines"
[ "$setup_lines" -eq 2 ] && grep -q 'export PATH=' <<<"$setup" || fail "no setup lines in the README: $setup"
[ "$commands" = $'chat_relay\ntalker3\ntalker2' ] || fail "the README's commands changed: $commands"

# One user's chat: three terminals, each running the setup and then its command.
chat() {
  local who="$1" home="$tmp/$1" runas=() shown
  mkdir -p "$home"
  if [ "$who" = second ] && [ "$EUID" -eq 0 ]; then
    chown nobody "$home"
    runas=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  terminal() {  # COMMAND INPUT LOG
    # SIGINT at its default, as in a terminal: a shell starts a background job with it ignored.
    printf '%s' "$2" | "${runas[@]}" env --default-signal=INT HOME="$home" bash -c "$setup"' >/dev/null; exec '"$1" >"$3" 2>&1 &
  }
  # Yesterday's chat: a talker2 whose line waits on the "q" queue when it is stopped.
  terminal talker2 "from yesterday"$'\n' "$home/yesterday.log"
  local yesterday=$! deadline=$((SECONDS + 20))
  until "${runas[@]}" env HOME="$home" bash -c "$setup"' >/dev/null && ipc_peek q q A' 2>/dev/null | grep -q 'from yesterday'; do
    [ "$SECONDS" -lt "$deadline" ] || { kill -KILL "$yesterday"; echo "$who: yesterday's line never waited on q"; return 1; }
    sleep 0.05
  done
  kill -TERM "$yesterday"
  ended_within 10 "$yesterday" || { echo "$who: yesterday's talker2 did not end"; return 1; }
  # The first terminal, once, before any client runs.
  "${runas[@]}" env HOME="$home" bash -c "$setup"' >/dev/null && '"$once" || { echo "$who: '$once' failed"; return 1; }
  terminal chat_relay "" "$home/relay.log"
  local relay=$!
  deadline=$((SECONDS + 20))
  until grep -q 'serving' "$home/relay.log" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] && kill -0 "$relay" 2>/dev/null || {
      kill -KILL "$relay" 2>/dev/null
      shown=$(cat "$home/relay.log" 2>/dev/null) || shown="(no log)"
      echo "$who: the relay did not start: $shown"
      return 1
    }
    sleep 0.05
  done
  terminal talker3 "from the $who talker3"$'\n' "$home/talker3.log"
  local three=$!
  terminal talker2 "from the $who talker2"$'\n' "$home/talker2.log"
  local two=$!
  ended_within 30 "$two" "$three" || { kill -KILL "$relay"; echo "$who: the talkers did not end in 30 s"; return 1; }
  kill -INT "$relay"
  ended_within 10 "$relay" || { echo "$who: the relay did not stop in 10 s of SIGINT"; return 1; }
  wait "$relay" "$two" "$three"
  shown=$(cat "$home/talker2.log") || { echo "$who: cannot read talker2's log"; return 1; }
  [ "$shown" = "from the $who talker3" ] || { echo "$who: talker2 showed: $shown"; return 1; }
  shown=$(cat "$home/talker3.log") || { echo "$who: cannot read talker3's log"; return 1; }
  [ "$shown" = "from the $who talker2" ] || { echo "$who: talker3 showed: $shown"; return 1; }
  # What the README says to tidy up with, from the folder.
  "${runas[@]}" env HOME="$home" bash -c "$setup"' >/dev/null && ipc_tidy . && cd && rm -r "$chat"' ||
    { echo "$who: the clean-up failed"; return 1; }
}

chat first &
first=$!
chat second &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
[ "$status" -eq 0 ] || fail "a user's chat went wrong"
echo "hand-chat: two users followed the README at once, each in a folder of their own"
