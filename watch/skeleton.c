/* The tracer's skeleton behind the calls of skeleton.h. */
#include "watch/skeleton.h"

#include <errno.h>
#include <time.h>

#include "bpf/skeleton.h"
#include "common/kinds.h"
#include "watch/ipc_watch.skel.h"
#include "watch/ipc_watch_probe.skel.h"

BPF_TOOL_OPENER(ipc_watch_bpf, ipc_watch_probe_bpf)

struct ipc_watch_bpf* skeleton_start(const struct skeleton_setup* setup, const char** step) {
  *step = "opening the tracer";
  struct ipc_watch_bpf* s = open_ipc_watch_bpf();
  if (s == NULL) return NULL;
  s->rodata->targ_ns = setup->ns;
  s->rodata->targ_id = setup->id;
  s->rodata->targ_key = setup->key;
  s->rodata->self_ns_tgid = setup->self;
  s->rodata->self_pidns_dev = setup->pidns_dev;
  s->rodata->self_pidns_ino = setup->pidns_ino;
  s->rodata->self_may_call = setup->self_may_call ? 1 : 0;
  const int queues = setup->kind == IPC_KIND_QUEUE;
  const int segments = setup->kind == IPC_KIND_SEGMENT;
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  s->rodata->watch_began_ns =
      (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec;
  s->rodata->want_detach_bytes = setup->detach_bytes ? 1 : 0;
#if defined(__x86_64__)
  s->rodata->compat_segments = segments;
#endif
  int err = 0;
  *step = "sizing the tracer's ring buffer";
  if (setup->ring_bytes != 0) err = bpf_map__set_max_entries(s->maps.events, setup->ring_bytes);
  /* The detaches' first bytes are a table made whole at the load: none unless asked for. */
  if (err == 0 && !setup->detach_bytes) err = bpf_map__set_max_entries(s->maps.detaching, 1);
  /* Only what is followed is loaded and attached: each tracepoint costs its detach a wait for
   * the kernel's readers. */
  struct bpf_program* queue_calls[] = {s->progs.enter_msgsnd, s->progs.exit_msgsnd,  s->progs.enter_msgrcv,
                                       s->progs.exit_msgrcv,  s->progs.enter_msgget, s->progs.exit_msgget,
                                       s->progs.enter_msgctl, s->progs.exit_msgctl,  s->progs.on_waking,
                                       s->progs.on_signal,    s->progs.on_thread_end};
  struct bpf_program* segment_calls[] = {s->progs.enter_shmat, s->progs.exit_shmat, s->progs.enter_shmdt,
                                         s->progs.exit_shmdt};
  for (unsigned i = 0; err == 0 && i < sizeof queue_calls / sizeof queue_calls[0]; ++i)
    err = bpf_program__set_autoload(queue_calls[i], queues);
#if defined(__x86_64__)
  /* The calls of the 32-bit entry, which the per-call tracepoints leave out: taken from every
   * call of the machine, which makes each slower, so only when asked. */
  struct bpf_program* compat[] = {s->progs.compat_enter, s->progs.compat_exit};
  for (unsigned i = 0; err == 0 && i < sizeof compat / sizeof compat[0]; ++i)
    err = bpf_program__set_autoload(compat[i], setup->compat != 0);
#endif
  for (unsigned i = 0; err == 0 && i < sizeof segment_calls / sizeof segment_calls[0]; ++i)
    err = bpf_program__set_autoload(segment_calls[i], segments);
  if (err == 0) err = bpf_tool_load(s->skeleton, "loading the tracer", "attaching the tracer", step);
  if (err != 0) {
    ipc_watch_bpf__destroy(s);
    errno = err < 0 ? -err : err;
    return NULL;
  }
  return s;
}

int skeleton_events_fd(const struct ipc_watch_bpf* s) { return bpf_map__fd(s->maps.events); }

struct bpf_map* skeleton_lost_map(const struct ipc_watch_bpf* s) {
  return s->maps.lost;
}

void skeleton_detach(struct ipc_watch_bpf* s) { ipc_watch_bpf__detach(s); }

void skeleton_destroy(struct ipc_watch_bpf* s) { ipc_watch_bpf__destroy(s); }
