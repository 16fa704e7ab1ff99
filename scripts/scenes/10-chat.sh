# Scenes of the chat clients: talker2 and talker3 through the relay, then talker1's five passes.

: >chat
: >q
chat_relay >relay.log 2>&1 &
background+=($!)

scene "talker2 and talker3 chat on the \"q\" queue through the relay"
say "The relay forwards talker3's type-3 lines to talker2 as type 2; talker3 takes talker2's type 10."
say "Each client sends its line, pauses 3 seconds, then prints one message of its own type."
printf "$ printf 'hello from talker2\\n' | talker2 &\n"
printf "$ printf 'hello from talker3\\n' | talker3\n"
printf 'hello from talker2\n' | talker2 >talker2.out 2>&1 &
t2=$!
printf 'hello from talker3\n' | talker3 >talker3.out 2>&1
t3_status=$?
wait "$t2"
t2_status=$?
say "talker2 printed:"
indent <talker2.out
printf '  (exit status %d)\n' "$t2_status"
say "talker3 printed:"
indent <talker3.out
printf '  (exit status %d)\n' "$t3_status"

scene "talker1: five passes on its own chat queue, then the queue is removed"
say "Each pass sends one line as type 10, pauses 2 seconds and prints the relay's type-1 reply."
feed 'one\ntwo\nthree\nfour\nfive\n' talker1
say "The chat queue is gone; the \"q\" queue stays, since talker2 and talker3 never remove it:"
printf '$ ipcs -q\n'
ipcs -q | indent
say "What the relay did:"
indent <relay.log
