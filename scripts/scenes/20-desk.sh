# Scenes of the desk tools: poster feeding the desk server, then the segment reader.

scene "poster: every line to the desk server, signed with poster's process id"
say "The desk server takes the messages addressed to SERVER (type 1) from the desk queue (\".\", 'M')."
start 'desk_server >desk.log 2>&1'
await desk.log 'waiting for messages' 1
run 0 "printf 'Good morning, desk\\nA second line\\n' | poster"
await desk.log 'from' 2
stop_background
say "What the desk server printed:"
run 0 'cat desk.log'

scene "segreader: the desk segment read once, then removed"
run 0 'touch shmfile'
run 0 'seg_writer "Text left in shared memory by the writer"'
run 0 'segreader'
say "The segment is gone, so a second reading finds none:"
run 1 'segreader'
