/* What ipc_peek's one-pass reader hands from the kernel to ipc_peek, one layout for both sides:
 * a record a piece of a message in the ring, and the walk's counts in the program's globals. */
#pragma once

#include <linux/types.h>

/* The most bytes of a message one record carries: a page of the kernel's holds at most this
 * much of a message, so on a 4 KiB page each head or segment is one record. */
#define PEEK_CHUNK 4096
/* The record's bytes field, twice what a record carries, so that a length masked to it is one
 * the verifier can bound without trusting a comparison. */
#define PEEK_CHUNK_FIELD (2 * PEEK_CHUNK)

/* A message's first bytes with its type and size (`first` 1), or the next bytes of the message
 * before it (`first` 0). */
struct peek_piece {
  __u32 first;
  __u32 len; /* bytes that follow */
  __s64 type;
  __u64 size; /* the whole message's size */
  unsigned char bytes[PEEK_CHUNK_FIELD];
};
#define PEEK_PIECE_HEAD 24

/* The queue's own counters, as msgctl IPC_STAT reports them, read inside the kernel. */
struct peek_counters {
  __u64 qnum;
  __u64 cbytes;
  __s64 stime;
  __s64 rtime;
  __s64 ctime;
  __s32 lspid; /* in the reader's pid namespace, 0 for none or one it cannot see */
  __s32 lrpid;
  __u32 deleted;
  __u32 pad;
};

/* One walk: what it found and read, and the counters before and after it. */
struct peek_walk {
  __u32 walks;    /* walks made so far: one a trigger */
  __u32 found;    /* the queue of the id was found in the reader's IPC namespace */
  __u32 closed;   /* the walk came back to the list's head */
  __u32 overflow; /* a record found no room in the ring */
  __u32 broken;   /* a read failed, or the list held more than its counters */
  __u32 pad;
  __u64 messages;
  __u64 bytes;
  struct peek_counters start;
  struct peek_counters end;
};
