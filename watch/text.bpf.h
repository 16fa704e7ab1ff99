/* A message's type and text, read from the caller's buffer within bounds the verifier can
 * hold, and compared a word at a time. For ipc_watch.bpf.c only, included after
 * watch/calls.bpf.h. */
#pragma once

/* A length the verifier knows to be at most WATCH_TEXT_MAX, or half of it, whatever the
 * compiler makes of a comparison. */
static __always_inline __u64 text_bound(__u64 len) {
  if (len > WATCH_TEXT_MAX) len = WATCH_TEXT_MAX;
  asm volatile("%0 &= 0x3fff; if %0 <= 0x2000 goto +1; %0 = 0x2000" : "+r"(len));
  return len;
}

static __always_inline __u64 half_bound(__u64 len) {
  if (len > TEXT_HALF) len = TEXT_HALF;
  asm volatile("%0 &= 0x1fff; if %0 <= 0x1000 goto +1; %0 = 0x1000" : "+r"(len));
  return len;
}

/* A message's type as the caller's entry gives it: a long, or 4 bytes through the 32-bit entry. */
static __always_inline int read_type(long* type, __u64 msgp, int type_bytes) {
  if (type_bytes == 4) {
    __s32 t = 0;
    int r = bpf_probe_read_user(&t, sizeof t, (const void*)msgp);
    *type = t;
    return r;
  }
  return bpf_probe_read_user(type, sizeof *type, (const void*)msgp);
}

/* What read_message() could not read. */
#define READ_NO_TYPE 1
#define READ_NO_TEXT 2

/* A native message's type stands in the record just before its text, over the second half of
 * the program's name. */
_Static_assert(__builtin_offsetof(struct watch_event, text) - __builtin_offsetof(struct watch_event, comm) ==
                   2 * sizeof(long),
               "the program's name stands just before the text");

/* The type and the first `len` bytes of the text of the message at `msgp`: the type into
 * `type`, the text into the record's, as much as it holds. A native message is read in one
 * go, the type landing just before the text (the program's name is written again after);
 * one that cannot be read so is read a part at a time. READ_NO_* for what could not be. */
static __always_inline int read_message(struct watch_event* e, __u64 msgp, __u64 len, int type_bytes,
                                        long* type) {
  len = text_bound(len);
  if (type_bytes == sizeof(long)) {
    char* at = (char*)e + __builtin_offsetof(struct watch_event, text) - sizeof(long);
    int r = bpf_probe_read_user(at, sizeof(long) + len, (const void*)msgp);
    if (r == 0) __builtin_memcpy(type, at, sizeof *type);
    name_record(e);
    if (r == 0) return 0;
  }
  int missing = read_type(type, msgp, type_bytes) != 0 ? READ_NO_TYPE : 0;
  if (bpf_probe_read_user(e->text, len, (const void*)(msgp + type_bytes)) != 0) missing |= READ_NO_TEXT;
  return missing;
}

/* Whether the `len` bytes at `a` and `b` differ, a word at a time. */
static __always_inline int differ(const char* a, const char* b, __u32 len) {
  const __u64* wa = (const __u64*)a;
  const __u64* wb = (const __u64*)b;
  __u32 words = len / 8;
  __u32 i = 0;
#pragma clang loop unroll(disable)
  for (; i < TEXT_HALF / 8; i++) {
    if (i >= words) break;
    if (wa[i] != wb[i]) return 1;
  }
  __u32 tail = len % 8;
  if (tail == 0 || words >= TEXT_HALF / 8) return 0;
  __u64 mask = (1ULL << (tail * 8)) - 1;
  return ((wa[words] ^ wb[words]) & mask) != 0;
}

/* Whether the buffer at `from` no longer holds the `len` bytes `kept` of its `part` (0 or 1):
 * read into the record's text, where `kept` is put back if it does not. */
static __always_inline int part_changed(struct watch_event* e, __u64 from, const char* kept, __u64 len,
                                        int part) {
  len = half_bound(len);
  char* to = part ? e->text + TEXT_HALF : e->text;
  int changed = bpf_probe_read_user(to, len, (const void*)from) != 0 || differ(to, kept, (__u32)len);
  if (changed) bpf_probe_read_kernel(to, len, kept);
  return changed;
}
