# shellcheck shell=bash
# A scene of ipc_watch beside the chat, where tracing is allowed: each message as it passes,
# and the receives that a sender handed straight to a waiting receiver.

# shellcheck disable=SC2154 # started: set by start() in the runner
scene "ipc_watch: the chat's messages as they pass"
if ! command -v ipc_watch >/dev/null; then
  say "ipc_watch is not built here (its build needs clang, bpftool and libbpf-dev): nothing to show."
  return 0
fi
say "ipc_watch follows every queue here and shows each message sent and taken, by whom, when, and what."
say "With --exact it refuses to run where it may not trace, rather than sample."
run 0 'touch chat q'
start 'ipc_watch --exact >watch.out 2>watch.err'
watcher="$started"
for ((i = 0; i < 200; i++)); do
  grep -q '^ipc_watch: watching' watch.err 2>/dev/null && break
  kill -0 "$watcher" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^ipc_watch: watching' watch.err 2>/dev/null; then
  say "It may not trace here, and says why (as root, with tracefs mounted, it would):"
  run 0 'cat watch.err'
  return 0
fi
start 'chat_relay >relay.log 2>&1'
start "printf 'hello from talker3\\n' | talker3 >talker3.out 2>&1"
talker3="$started"
start "printf 'hello from talker2\\n' | talker2 >talker2.out 2>&1"
talker2="$started"
wait "$talker3"
wait "$talker2"
await watch.out ' receive ' 3
say "The chat's messages waited on the queue for their readers. The desk server waits for its"
say "messages instead: poster's line goes straight to it, without standing on the queue."
say "The desk queue goes first, so that the desk server makes it anew and waits on it:"
run 0 'ipc_tidy q . M'
start 'desk_server >desk.log 2>&1'
await watch.out 'create .*"desk_server"' 1
run 0 "printf 'to the desk\\n' | poster"
await desk.log 'to the desk' 1
await watch.out ' receive .*"desk_server"' 1
say "What ipc_watch showed meanwhile; a receive that says 'waited' tells how long its message stood"
say "on the queue, from its send, and one that ends 'handed off by pid' took its message straight"
say "from that sender while it waited:"
run 0 'cat watch.out'
