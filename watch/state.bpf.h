/* What the tracer keeps: each thread's call under way, the ring buffer of records, the count of
 * records lost and the scratch record. For ipc_watch.bpf.c only. */
#pragma once

#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

#include "watch/event.h"

/* A thread's storage is made while its call runs, from memory the kernel gives out at most 8 KiB
 * at a time: a send's text is kept in two halves, the second made only for a text longer than
 * the first. */
#define TEXT_HALF (WATCH_TEXT_MAX / 2)

/* A call under way: what its entry knew. */
struct pending {
  __u64 enter_ns;
  __u64 msgp;
  __u64 size;
  __s64 rule;
  __u64 qnum;
  __u64 qbytes;
  __u64 handoff_ns;
  __u64 object; /* the queue found at entry (its permission block), for its depth at exit */
  __u32 call;
  __s32 flags;
  __s32 qid;
  __s32 key;
  __u32 ns;
  __u32 found;
  __s32 last_idx;
  __u32 seq;
  __u32 handoff_pid;
  __u32 handoff_tid;
  __u32 counted; /* a send counted among those under way, for the wake-ups */
  /* msgget under IPC_CREAT alone: another of the same key ran beside it, which may have made the
   * queue this one then opened. */
  __u32 beside;
  /* The restart code the thread's last followed msgsnd or msgrcv returned, and that call's
   * number, until what came of it is told: kept across the calls begun since. */
  __s32 restart;
  __s32 restart_nr;
  __u64 entries_seen;
  /* A send's type and text as its entry read them, where the kernel copies them: the caller may
   * rewrite or unmap its buffer while the send sleeps on a full queue. */
  __u32 text_len;
  __u32 text_flags;
  __s64 type;
  char text[TEXT_HALF];
};

_Static_assert(__builtin_offsetof(struct pending, text) == __builtin_offsetof(struct pending, type) + 8,
               "a send's type and text are read at its entry as one");
_Static_assert(__builtin_offsetof(struct pending, entries_seen) ==
                   __builtin_offsetof(struct pending, restart) + 8,
               "what a broken-off call leaves to tell stands between what a call's entry knew");

struct text_rest {
  char text[TEXT_HALF];
};

/* Each thread's call under way, kept with the thread itself: no table to search or to fill.
 * Made at a thread's first followed call and freed with the thread: about 4.2 KiB each, most of
 * it the text of a send. */
struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct pending);
} calls SEC(".maps");

/* The second half of a long send's text, beside its call. */
struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct text_rest);
} rests SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 32 << 20);
} events SEC(".maps");

/* Records that could not be made or kept: ipc_watch says how many, and fails by them. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

/* Where a record is built: too large for the stack. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct watch_event);
} scratch SEC(".maps");

/* The reader is woken by the record that brings the bytes handed to the ring past a multiple of
 * this, not for every record: a wake-up per record costs the traced programs several times
 * more, and a reader that is awake takes everything there is. It also reads on a short timer,
 * so a quiet queue's last records never wait long. The count is the records' own, kept beside
 * the ring: asking the ring what waits in it costs every record a call. */
#define WAKE_AT (512 << 10)
__u64 ring_bytes = 0;

/* The same count as one number every record carries, so that the reader knows which records
 * came after a loss however many it takes at once. A loss is rare: one shared count costs the
 * traced calls nothing the rest of the time. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost_total SEC(".maps");

static __always_inline void count_lost(void) {
  __u32 zero = 0;
  __u64* n = bpf_map_lookup_elem(&lost, &zero);
  if (n) *n += 1;
  __u64* total = bpf_map_lookup_elem(&lost_total, &zero);
  if (total) __sync_fetch_and_add(total, 1);
}
