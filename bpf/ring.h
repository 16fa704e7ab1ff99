// The user side of a kernel-side program's ring buffer, alike for every tool that reads one
// (ipc_watch's tracer, ipc_peek's reader): opened over the map, and emptied.
#pragma once

#include <bpf/libbpf.h>

#include <string>

// The ring of map `map_fd`, each record handed to `on_record` with `context`; nullptr where it
// cannot be opened, with `*why` naming `whose` ring it was ("the tracer's") and errno's words.
ring_buffer* open_ring(int map_fd, ring_buffer_sample_fn on_record, void* context, const char* whose,
                       std::string* why);

// Hands on every record the ring holds now, without waiting. False, with errno, where libbpf
// failed; a signal that broke it off is no failure: what is left stays for the next call.
bool consume_ring(ring_buffer* ring);
