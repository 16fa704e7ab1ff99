// ipc_peek's one-pass reader of a whole queue: a kernel-side program (peek_walk.bpf.c) that,
// at ipc_peek's own msgctl IPC_STAT, walks the queue's list once and hands every message to a
// ring buffer, with the counters it read before and after. MSG_COPY finds the n-th message by
// walking from the head, so copying a whole queue costs the square of its length; this costs
// the length once. The list is read without the queue's lock: what the walk said is judged by
// its caller.
#pragma once

#include <sys/msg.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/peek_walk_record.h"

struct Walker;

// The ring a walk of a queue of `qnum` messages and `cbytes` bytes needs, with room for it to
// grow by as much again; 0 past what the reader takes (the messages are copied then).
std::size_t walk_ring_bytes(unsigned long qnum, unsigned long cbytes);

// The reader loaded and attached for queue `qid`, with a ring of `ring_bytes`; nullptr with
// `why` where it may not be or failed, in words for a user.
Walker* start_walker(int qid, std::size_t ring_bytes, std::string* why);

// Walks the queue once, by a msgctl IPC_STAT of it into `after`, whose result it returns (-1
// with errno as msgctl left it); `walk` is what the walk found. Whatever an earlier walk left in
// the ring is dropped first.
int walk_once(Walker* w, msqid_ds* after, peek_walk* walk);

// Hands each message of the last walk to `seen`, oldest first, whole; false if the ring held
// other than whole messages (a walk that overflowed it).
bool read_walk(Walker* w, void (*seen)(void* context, long type, std::string_view bytes), void* context);

void stop_walker(Walker* w);
