// The one-pass reader's generated skeleton behind a few calls, so that bpftool's code is
// compiled as the C it is, in a unit of its own.
#pragma once

#include "tools/peek_walk_record.h"

#ifdef __cplusplus
extern "C" {
#endif

struct peek_walk_bpf;

struct peek_walk_setup {
  unsigned self;                 // ipc_peek's process, as its PID namespace knows it
  unsigned long long pidns_dev;  // that namespace, by its device and inode
  unsigned long long pidns_ino;
  int queue_id;              // the queue it walks
  unsigned long page_size;   // the kernel's page, which bounds a message's head and segments
  unsigned long ring_bytes;  // the ring's size: a power of two, at least a page
};

// The reader opened, set up, loaded and attached; NULL on failure, with the step that failed
// in `*step` and errno set.
struct peek_walk_bpf* walk_skeleton_start(const struct peek_walk_setup* setup, const char** step);
int walk_skeleton_ring_fd(const struct peek_walk_bpf* s);
// The next msgctl IPC_STAT of the queue walks it.
void walk_skeleton_arm(struct peek_walk_bpf* s);
// What the last walk found, as it left it.
struct peek_walk walk_skeleton_result(const struct peek_walk_bpf* s);
void walk_skeleton_destroy(struct peek_walk_bpf* s);

#ifdef __cplusplus
}
#endif
