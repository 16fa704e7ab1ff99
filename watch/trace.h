// The tracer: the kernel-side program loaded, attached and read, and the reasons it may not be.
#pragma once

#include <string>

#include "bpf/tracing.h"
#include "common/objects.h"
#include "watch/event.h"

struct Tracer;

// Loads and attaches the tracer for the IPC namespace of inode `ns` (0: all), and there for the
// one queue or segment of id `id` (-1: any) or key `key` (0: any), leaving out this process's own
// calls; with `detach_bytes` it reads a segment's first bytes at each detach; with `compat`, where
// kTracesCompatEntry, it follows the calls of the 32-bit entry too. Its
// ring buffer holds `ring_bytes` (a power of two, at least a page), or its default for 0.
// nullptr on failure, with `why` saying which step failed and how.
// It follows the calls of objects of `kind` (shmat and shmdt for segments): only what is followed
// is attached, since each tracepoint costs its detach a wait for the kernel's readers.
Tracer* start_tracer(unsigned ns, int id, int key, ObjectKind kind, bool detach_bytes, bool compat,
                     unsigned long ring_bytes, std::string* why);

// The kernel's tracepoints of each call leave out the calls of a 32-bit entry (int $0x80 on
// x86-64); the tracer can take them from the entry and exit of every call, which costs every call
// of the machine, where the build knows that entry's calls.
#if defined(__x86_64__)
constexpr bool kTracesCompatEntry = true;
#else
constexpr bool kTracesCompatEntry = false;
#endif

// Hands every record waiting to `seen`, after waiting up to `timeout_ms` for some. Returns
// false if reading failed (errno set).
bool read_tracer(Tracer* t, int timeout_ms, void (*seen)(void* context, const watch_event& e), void* context);

// Detaches, so that no record comes any more, and hands every record left to `seen`: a watch
// that ends has shown every call that ended before. False if reading failed (errno set).
bool drain_tracer(Tracer* t, void (*seen)(void* context, const watch_event& e), void* context);

// Records the kernel side could not make or keep, so far.
unsigned long long lost_by_tracer(Tracer* t);

void stop_tracer(Tracer* t);
