# Scenes of the pipe and exec programs: fdreader, greeter, chunkecho.

scene "fdreader: one read of a pipe handed down by its parent"
say "pipe_launcher makes a pipe, starts fdreader with the read end's number, writes the text."
show pipe_launcher "$bin/fdreader" "Hello through the pipe"

scene "greeter: the program an exec starts"
say "exec_launcher forks; the child replaces itself with greeter; the parent waits."
show exec_launcher "$bin/greeter"

scene "chunkecho: a stream copied in chunks of at most 20 bytes"
say "From a pipe: each read takes at most 20 of the bytes in the pipe."
feed 'The quick brown fox jumps over the lazy dog\n' chunkecho
say "From a regular file of 45 bytes without a newline: chunks of 20, 20 and 5."
printf '%s' "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHI" >fortyfive.txt
printf '$ chunkecho < fortyfive.txt\n'
chunkecho <fortyfive.txt | indent
printf '  (exit status %d)\n' "${PIPESTATUS[0]}"
