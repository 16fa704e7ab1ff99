# shellcheck shell=bash
# Scenes of the pipe and exec programs: fdreader, greeter, chunkecho.

scene "fdreader: one read of a pipe handed down by its parent"
say "pipe_launcher makes a pipe, starts fdreader with the read end's number, writes the text."
run 0 'pipe_launcher fdreader "Hello through the pipe"'

scene "greeter: the program an exec starts"
say "exec_launcher forks; the child replaces itself with greeter; the parent waits."
run 0 'exec_launcher greeter'

scene "chunkecho: a stream copied in chunks of at most 20 bytes"
say "From a pipe: each read takes at most 20 of the bytes in the pipe."
run 0 "printf 'The quick brown fox jumps over the lazy dog\\n' | chunkecho"
say "From a regular file of 45 bytes without a newline: chunks of 20, 20 and 5."
run 0 "printf '%s' abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHI >fortyfive.txt"
run 0 'chunkecho <fortyfive.txt'
