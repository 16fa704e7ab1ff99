# Scenes of the desk tools: poster feeding the desk server, then the segment reader.

scene "poster: every line to the desk server, signed with poster's process id"
say "The desk server takes the messages addressed to SERVER (type 1) from the desk queue (\".\", 'M')."
desk_server >desk.log 2>&1 &
desk_pid=$!
background+=("$desk_pid")
feed 'Good morning, desk\nA second line\n' poster
# The server prints each message as it takes it; give it until both have shown.
for _ in $(seq 100); do [ "$(grep -c 'from' desk.log)" -ge 2 ] && break; sleep 0.05; done
kill -INT "$desk_pid"; wait "$desk_pid" 2>/dev/null
say "What the desk server printed:"
indent <desk.log

scene "segreader: the desk segment read once, then removed"
: >shmfile
show seg_writer "Text left in shared memory by the writer"
show segreader
say "The segment is gone, so a second reading finds none:"
show segreader
