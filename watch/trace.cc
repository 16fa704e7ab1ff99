// The tracer's user side; see trace.h. The kernel side is ipc_watch.bpf.c, embedded whole.
#include "watch/trace.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bpf/ring.h"
#include "bpf/tracing.h"
#include "watch/skeleton.h"

struct Tracer {
  ipc_watch_bpf* skel = nullptr;  // bpftool's, through skeleton.h
  ring_buffer* ring = nullptr;
  void (*seen)(void*, const watch_event&) = nullptr;
  void* context = nullptr;
  std::unique_ptr<watch_event> cut;  // a record the ring held cut short, made whole
};

namespace {

int on_record(void* context, void* data, size_t size) {
  auto* t = static_cast<Tracer*>(context);
  // The record is read where the ring holds it, in place: no more of it than `size`, its text
  // ending where the tracer cut it.
  const auto* e = static_cast<const watch_event*>(data);
  if (size >= WATCH_EVENT_HEAD && e->text_len <= size - WATCH_EVENT_HEAD) {
    t->seen(t->context, *e);
    return 0;
  }
  // A record cut short of its head or of the text it claims: what it holds of its head, and no
  // text.
  if (t->cut == nullptr) t->cut = std::make_unique<watch_event>();
  std::memset(t->cut.get(), 0, WATCH_EVENT_HEAD);
  std::memcpy(t->cut.get(), data, size < WATCH_EVENT_HEAD ? size : WATCH_EVENT_HEAD);
  t->cut->text_len = 0;
  t->seen(t->context, *t->cut);
  return 0;
}

// A call of its own that the tracer sees and leaves out, so that from now on it knows this
// process by the machine's pid, which costs every other call one comparison instead of a
// helper call. Both fail or tell nothing; either way only the speed depends on them.
void identify_self(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kQueue: {
      msginfo info{};
      msgctl(0, IPC_INFO, reinterpret_cast<msqid_ds*>(&info));
      break;
    }
    case ObjectKind::kSegment:
      shmdt(nullptr);
      break;
    case ObjectKind::kSemaphores:
      break;  // the tracer follows no semaphore call yet
  }
}

}  // namespace

Tracer* start_tracer(unsigned ns, int id, int key, ObjectKind kind, bool detach_bytes, bool compat,
                     unsigned long ring_bytes, std::string* why) {
  keep_libbpf_cause();
  unsigned long long pidns_dev = 0;
  unsigned long long pidns_ino = 0;
  if (!own_pid_namespace(&pidns_dev, &pidns_ino)) {
    *why = std::string("reading its own PID namespace (/proc/self/ns/pid): ") + std::strerror(errno);
    return nullptr;
  }
  struct stat own_ipc {};
  const bool in_own = stat("/proc/self/ns/ipc", &own_ipc) != 0 || ns == 0 || ns == own_ipc.st_ino;
  auto* t = new Tracer;
  // Its own pid as its PID namespace knows it: the tracer tells its calls by that.
  const skeleton_setup setup{ns,
                             id,
                             key,
                             static_cast<unsigned>(getpid()),
                             pidns_dev,
                             pidns_ino,
                             in_own ? 1 : 0,
                             static_cast<int>(kind),
                             detach_bytes ? 1 : 0,
                             compat && kTracesCompatEntry ? 1 : 0,
                             static_cast<unsigned>(ring_bytes)};
  const char* step = "";
  t->skel = skeleton_start(&setup, &step);
  if (t->skel == nullptr) {
    *why = failed_step(step);
    delete t;
    return nullptr;
  }
  t->ring = open_ring(skeleton_events_fd(t->skel), on_record, t, "the tracer's", why);
  if (t->ring == nullptr) {
    stop_tracer(t);
    return nullptr;
  }
  if (in_own) identify_self(kind);
  return t;
}

bool read_tracer(Tracer* t, int timeout_ms, void (*seen)(void*, const watch_event&), void* context) {
  t->seen = seen;
  t->context = context;
  // The tracer wakes the reader only once much waits: what a wait left is taken all the same.
  const int polled = ring_buffer__poll(t->ring, timeout_ms);
  if (polled < 0 && polled != -EINTR) {
    errno = -polled;
    return false;
  }
  return consume_ring(t->ring);
}

bool drain_tracer(Tracer* t, void (*seen)(void*, const watch_event&), void* context) {
  skeleton_detach(t->skel);
  t->seen = seen;
  t->context = context;
  return consume_ring(t->ring);
}

unsigned long long lost_by_tracer(Tracer* t) {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<__u64> per_cpu(static_cast<std::size_t>(cpus));
  const __u32 zero = 0;
  if (bpf_map__lookup_elem(skeleton_lost_map(t->skel), &zero, sizeof zero, per_cpu.data(),
                           per_cpu.size() * sizeof(__u64), 0) != 0)
    return 0;
  unsigned long long n = 0;
  for (const __u64 v : per_cpu) n += v;
  return n;
}

void stop_tracer(Tracer* t) {
  if (t == nullptr) return;
  ring_buffer__free(t->ring);
  if (t->skel != nullptr) skeleton_destroy(t->skel);
  delete t;
}
