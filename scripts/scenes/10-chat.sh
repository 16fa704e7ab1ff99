# Scenes of the chat clients: talker2 and talker3 through the relay, then talker1's five passes.

scene "talker2 and talker3 chat on the \"q\" queue through the relay"
say "The relay forwards talker3's type-3 lines to talker2 as type 2; talker3 takes talker2's type 10."
say "Each client sends its line, pauses 3 seconds, then prints one message of its own type."
run 0 'touch chat q'
start 'chat_relay >relay.log 2>&1'
start "printf 'hello from talker2\\n' | talker2 >talker2.out 2>&1"
talker2="$started"
run 0 "printf 'hello from talker3\\n' | talker3"
wait "$talker2"
say "talker2 printed, in the background:"
run 0 'cat talker2.out'

scene "talker1: five passes on its own chat queue, then the queue is removed"
say "Each pass sends one line as type 10, pauses 2 seconds and prints the relay's type-1 reply."
run 0 "printf 'one\\ntwo\\nthree\\nfour\\nfive\\n' | talker1"
say "The chat queue is gone; the \"q\" queue stays, since talker2 and talker3 never remove it:"
run 0 'ipcs -q'
say "What the relay did:"
run 0 'cat relay.log'
