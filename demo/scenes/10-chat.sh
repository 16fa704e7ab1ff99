# shellcheck shell=bash
# Scenes of the chat clients: talker2 and talker3 through the relay, then talker1's five passes.

# shellcheck disable=SC2154 # started: set by start() in the runner
scene "talker2 and talker3 chat on the \"q\" queue through the relay"
say "The relay forwards talker3's type-3 lines to talker2 as type 2; talker3 takes talker2's type 10."
say "Each client sends its line, pauses 3 seconds, then prints one message of its own type."
run 0 'touch chat q'
start "printf 'hello from talker3\\n' | talker3 >talker3.out 2>&1"
talker3="$started"
until_shown 'ipc_peek q q A' '^#1  type 3'
say "talker3's line waits on the \"q\" queue as type 3, for a relay that has not started yet:"
run 0 'ipc_peek q q A'
start 'chat_relay >relay.log 2>&1'
await relay.log 'sent type 2' 1
say "The relay took it and put it back as type 2, for talker2:"
run 0 'ipc_peek q q A'
start "printf 'hello from talker2\\n' | talker2 >talker2.out 2>&1"
talker2="$started"
wait "$talker3"
wait "$talker2"
say "talker3 and talker2 printed, in the background:"
run 0 'cat talker3.out'
run 0 'cat talker2.out'

scene "talker1: five passes on its own chat queue, then the queue is removed"
say "Each pass sends one line as type 10, pauses 2 seconds and prints the relay's type-1 reply."
run 0 "printf 'one\\ntwo\\nthree\\nfour\\nfive\\n' | talker1"
say "The chat queue is gone; the \"q\" queue stays, since talker2 and talker3 never remove it:"
run 0 'ipcs -q'
say "What the relay did:"
run 0 'cat relay.log'
