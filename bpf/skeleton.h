// What every kernel-side tool does alike with bpftool's skeleton of its program: opens it as the
// user asked (with the verifier's whole log under -v), then loads and attaches it, saying which
// step was under way. C, for the skeletons' own units.
#pragma once

#include <bpf/libbpf.h>

#ifdef __cplusplus
extern "C" {
#endif

// With `verbose`, a skeleton opened from now on asks the verifier for its log of every program.
void bpf_tool_set_verbose(int verbose);

// The options every skeleton is opened with.
const struct bpf_object_open_opts* bpf_tool_open_opts(void);

// Loads and attaches the opened `skeleton`, with `load` or `attach` in `*step` while that is
// under way. 0, or a positive errno value, with errno set.
int bpf_tool_load(struct bpf_object_skeleton* skeleton, const char* load, const char* attach,
                  const char** step);

#ifdef __cplusplus
}
#endif
