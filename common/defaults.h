/* The defaults that more than one side of the tools must agree on, each written once. Plain C,
   so that the user side (C++), the skeletons' glue (C) and the tracer's kernel side (BPF C,
   built with this tree's root on its include path) all read the same number. */
#pragma once

/* Enumerators, not macros or constexpr: a constant expression in all three languages, fit for
   an array bound and a BPF map's max_entries alike. */
enum {
  /* How many bytes of each message's text ipc_watch shows unless --bytes says otherwise. */
  kDefaultShownBytes = 256,
  /* The tracer's ring buffer unless --buffer says otherwise, in bytes (32 MiB; --buffer counts
     KiB, 32768): kernel memory, locked for the whole watch. */
  kDefaultRingBytes = 32 << 20,
};
