/* The one-pass reader's skeleton behind the calls of peek_walk_skeleton.h. */
#include "tools/peek_walk_skeleton.h"

#include <errno.h>

#include "bpf/skeleton.h"
#include "tools/peek_walk.skel.h"
#include "tools/peek_walk_probe.skel.h"

BPF_TOOL_OPENER(peek_walk_bpf, peek_walk_probe_bpf)

struct peek_walk_bpf* walk_skeleton_start(const struct peek_walk_setup* setup, const char** step) {
  *step = "opening the reader";
  struct peek_walk_bpf* s = open_peek_walk_bpf();
  if (s == NULL) return NULL;
  s->rodata->self_tgid = setup->self;
  s->rodata->self_pidns_dev = setup->pidns_dev;
  s->rodata->self_pidns_ino = setup->pidns_ino;
  s->rodata->queue_id = setup->queue_id;
  s->rodata->page_size = setup->page_size;
  *step = "sizing the reader's ring buffer";
  int err = bpf_map__set_max_entries(s->maps.pieces, (__u32)setup->ring_bytes);
  if (err == 0) err = bpf_tool_load(s->skeleton, "loading the reader", "attaching the reader", step);
  if (err == 0 && s->bss == NULL) {
    *step = "mapping the reader's state";
    err = -ENOTSUP;
  }
  if (err != 0) {
    peek_walk_bpf__destroy(s);
    errno = err < 0 ? -err : err;
    return NULL;
  }
  return s;
}

int walk_skeleton_ring_fd(const struct peek_walk_bpf* s) { return bpf_map__fd(s->maps.pieces); }

void walk_skeleton_arm(struct peek_walk_bpf* s) { __atomic_store_n(&s->bss->armed, 1, __ATOMIC_SEQ_CST); }

struct peek_walk walk_skeleton_result(const struct peek_walk_bpf* s) {
  struct peek_walk w;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  w = s->bss->walk;
  return w;
}

void walk_skeleton_destroy(struct peek_walk_bpf* s) { peek_walk_bpf__destroy(s); }
