# shellcheck shell=bash
# Scenes of the desk tools: poster feeding the desk server, then the segment reader.

scene "poster: every line to the desk server, signed with poster's process id"
say "poster puts each line on the desk queue (\".\", 'M') addressed to SERVER (type 1) and never waits."
run 0 "printf 'Good morning, desk\\nA second line\\n' | poster"
say "Both wait on the desk queue until a desk server takes them:"
run 0 'ipc_peek q . M'
start 'desk_server >desk.log 2>&1'
await desk.log 'from' 2
say "The desk server took them; the queue is empty:"
run 0 'ipc_peek q . M'
stop_background
say "What the desk server printed:"
run 0 'cat desk.log'

scene "segreader: the desk segment read once, then removed"
run 0 'touch shmfile'
run 0 'seg_writer "Text left in shared memory by the writer"'
say "The text waits in the segment:"
run 0 'ipc_peek m shmfile S'
run 0 'segreader'
say "The segment is gone, so a second reading finds none:"
run 1 'segreader'
