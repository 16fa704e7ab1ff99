/* Pins a record that crosses from a kernel-side program to the program that loads it: the
 * same header, read by clang for BPF and by the C or C++ compiler of the loader, asserts each
 * field's offset and the record's size, so that a field moved on one side fails both builds. */
#pragma once

#ifdef __cplusplus
#define RECORD_ASSERT static_assert
#else
#define RECORD_ASSERT _Static_assert
#endif

#define RECORD_AT(type, field, at) \
  RECORD_ASSERT(__builtin_offsetof(struct type, field) == (at), #type "." #field " stands at " #at)
#define RECORD_SIZE(type, size) RECORD_ASSERT(sizeof(struct type) == (size), #type " is " #size " bytes")
