// What every kernel-side tool does alike with bpftool's skeleton of its program: opens it as the
// user asked (with the verifier's whole log under -v), then loads and attaches it, saying which
// step was under way. C, for the skeletons' own units.
#pragma once

#include <bpf/libbpf.h>
#include <errno.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

// With `verbose`, a skeleton opened from now on asks the verifier for its log of every program.
void bpf_tool_set_verbose(int verbose);

// The options every skeleton is opened with.
const struct bpf_object_open_opts* bpf_tool_open_opts(void);

// Each program is built twice: reading the kernel's objects by the kfunc bpf_rdonly_cast (6.2
// on), and by CO-RE probe reads for a kernel without it. 1 where the running kernel's type
// information has that kfunc, else 0; under -v, says which and why on one line. A build with
// IPCTALK_PROBE_READS_ONLY (a test's) always takes the probe reads.
#ifndef IPCTALK_PROBE_READS_ONLY
#define IPCTALK_PROBE_READS_ONLY 0
#endif
int bpf_tool_reads_by_cast(int probe_reads_only);

// Opens `skeleton` with the options above, from the probe reads' object (`probe_data`, of
// `probe_size` bytes) unless `by_cast`. 0, or a positive errno value, with errno set.
int bpf_tool_open(struct bpf_object_skeleton* skeleton, int by_cast, const void* probe_data,
                  size_t probe_size);

// Defines `static struct NAME* open_NAME(void)`: skeleton NAME opened, from its own object where
// the kernel has bpf_rdonly_cast, else from the probe reads' object, whose skeleton is PROBE;
// NULL, with errno, on failure. The two objects come of one source: the same maps, programs and
// variables by the same names, which is how the one skeleton opens either.
#define BPF_TOOL_OPENER(NAME, PROBE)                                                                         \
  _Static_assert(sizeof(*((struct NAME*)0)->rodata) == sizeof(*((struct PROBE*)0)->rodata) &&                \
                     sizeof(*((struct NAME*)0)->bss) == sizeof(*((struct PROBE*)0)->bss),                    \
                 "both objects have the same variables");                                                    \
  static struct NAME* open_##NAME(void) {                                                                    \
    struct NAME* s = (struct NAME*)calloc(1, sizeof *s);                                                     \
    int err = s == NULL ? ENOMEM : -NAME##__create_skeleton(s);                                              \
    size_t probe_size = 0;                                                                                   \
    const void* probe = PROBE##__elf_bytes(&probe_size);                                                     \
    if (err == 0)                                                                                            \
      err = bpf_tool_open(s->skeleton, bpf_tool_reads_by_cast(IPCTALK_PROBE_READS_ONLY), probe, probe_size); \
    if (err == 0) return s;                                                                                  \
    NAME##__destroy(s);                                                                                      \
    errno = err;                                                                                             \
    return NULL;                                                                                             \
  }

// Loads and attaches the opened `skeleton`, with `load` or `attach` in `*step` while that is
// under way. 0, or a positive errno value, with errno set.
int bpf_tool_load(struct bpf_object_skeleton* skeleton, const char* load, const char* attach,
                  const char** step);

#ifdef __cplusplus
}
#endif
