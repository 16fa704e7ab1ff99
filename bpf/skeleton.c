/* What both skeletons do alike; see skeleton.h. */
#include "bpf/skeleton.h"

#include <errno.h>

/* At level 1 the verifier says what it checked of a program it took, and of one it refused the
 * path it followed to the refused instruction and why. libbpf asks for that log again after a
 * refusal anyway; under -v it is asked for from the start, for every program. */
static struct bpf_object_open_opts g_open = {.sz = sizeof(struct bpf_object_open_opts)};

void bpf_tool_set_verbose(int verbose) { g_open.kernel_log_level = verbose ? 1 : 0; }

const struct bpf_object_open_opts* bpf_tool_open_opts(void) { return &g_open; }

int bpf_tool_open(struct bpf_object_skeleton* skeleton, int by_cast, const void* probe_data,
                  size_t probe_size) {
  /* Both objects come of one source: the same maps, programs and variables, by the same names,
   * so that the skeleton of one opens the other. */
  if (!by_cast) {
    skeleton->data = probe_data;
    skeleton->data_sz = probe_size;
  }
  int err = bpf_object__open_skeleton(skeleton, &g_open);
  if (err < 0) err = -err;
  if (err != 0) errno = err;
  return err;
}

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
