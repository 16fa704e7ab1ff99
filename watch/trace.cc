// The tracer's user side; see trace.h. The kernel side is ipc_watch.bpf.c, embedded whole.
#include "watch/trace.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "watch/skeleton.h"
#include "watch/tracing.h"

struct Tracer {
  ipc_watch_bpf* skel = nullptr;  // bpftool's, through skeleton.h
  ring_buffer* ring = nullptr;
  void (*seen)(void*, const watch_event&) = nullptr;
  void* context = nullptr;
};

namespace {

int on_record(void* context, void* data, size_t size) {
  auto* t = static_cast<Tracer*>(context);
  // The record is copied whole into one of our own: its text ends where the tracer cut it.
  static watch_event e;
  std::memcpy(&e, data, size < sizeof e ? size : sizeof e);
  if (size < WATCH_EVENT_HEAD || e.text_len > size - WATCH_EVENT_HEAD) e.text_len = 0;
  t->seen(t->context, e);
  return 0;
}

}  // namespace

Tracer* start_tracer(unsigned ns, bool segments, bool detach_bytes, bool compat, unsigned long ring_bytes,
                     std::string* why) {
  keep_libbpf_cause();
  auto* t = new Tracer;
  const skeleton_setup setup{ns,
                             static_cast<unsigned>(getpid()),
                             segments ? 1 : 0,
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
  t->ring = ring_buffer__new(skeleton_events_fd(t->skel), on_record, t, nullptr);
  if (t->ring == nullptr) {
    *why = std::string("opening the tracer's ring buffer: ") + std::strerror(errno);
    stop_tracer(t);
    return nullptr;
  }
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
  const int consumed = ring_buffer__consume(t->ring);
  if (consumed < 0 && consumed != -EINTR) {
    errno = -consumed;
    return false;
  }
  return true;
}

bool drain_tracer(Tracer* t, void (*seen)(void*, const watch_event&), void* context) {
  skeleton_detach(t->skel);
  t->seen = seen;
  t->context = context;
  const int consumed = ring_buffer__consume(t->ring);
  if (consumed < 0 && consumed != -EINTR) {
    errno = -consumed;
    return false;
  }
  return true;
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
