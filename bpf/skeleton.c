/* What both skeletons do alike; see skeleton.h. */
#include "bpf/skeleton.h"

#include <errno.h>

/* Level 1 is the verifier's account of each instruction it followed, which says why it refused
 * one; libbpf asks for it anyway after a refusal, and under -v from the start. */
static struct bpf_object_open_opts g_open = {.sz = sizeof(struct bpf_object_open_opts)};

void bpf_tool_set_verbose(int verbose) { g_open.kernel_log_level = verbose ? 1 : 0; }

const struct bpf_object_open_opts* bpf_tool_open_opts(void) { return &g_open; }

int bpf_tool_load(struct bpf_object_skeleton* skeleton, const char* load, const char* attach,
                  const char** step) {
  *step = load;
  int err = bpf_object__load_skeleton(skeleton);
  if (err == 0) {
    *step = attach;
    err = bpf_object__attach_skeleton(skeleton);
  }
  if (err < 0) err = -err;
  if (err != 0) errno = err;
  return err;
}
