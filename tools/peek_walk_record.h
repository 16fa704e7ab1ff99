/* What ipc_peek's one-pass reader hands from the kernel to ipc_peek, one layout for both sides:
 * a record a piece of a message in the ring, and the walk's counts in the program's globals. */
#pragma once

#include <linux/types.h>

#include "bpf/layout.h"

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
/* The bytes of a record before its message bytes. */
#define PEEK_PIECE_HEAD __builtin_offsetof(struct peek_piece, bytes)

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

/* One layout for clang's BPF build and for ipc_peek's compiler. */
RECORD_SIZE(peek_piece, 24 + PEEK_CHUNK_FIELD);
RECORD_AT(peek_piece, first, 0);
RECORD_AT(peek_piece, len, 4);
RECORD_AT(peek_piece, type, 8);
RECORD_AT(peek_piece, size, 16);
RECORD_AT(peek_piece, bytes, 24);
RECORD_SIZE(peek_counters, 56);
RECORD_AT(peek_counters, qnum, 0);
RECORD_AT(peek_counters, cbytes, 8);
RECORD_AT(peek_counters, stime, 16);
RECORD_AT(peek_counters, rtime, 24);
RECORD_AT(peek_counters, ctime, 32);
RECORD_AT(peek_counters, lspid, 40);
RECORD_AT(peek_counters, lrpid, 44);
RECORD_AT(peek_counters, deleted, 48);
RECORD_AT(peek_counters, pad, 52);
RECORD_SIZE(peek_walk, 152);
RECORD_AT(peek_walk, walks, 0);
RECORD_AT(peek_walk, found, 4);
RECORD_AT(peek_walk, closed, 8);
RECORD_AT(peek_walk, overflow, 12);
RECORD_AT(peek_walk, broken, 16);
RECORD_AT(peek_walk, pad, 20);
RECORD_AT(peek_walk, messages, 24);
RECORD_AT(peek_walk, bytes, 32);
RECORD_AT(peek_walk, start, 40);
RECORD_AT(peek_walk, end, 96);
