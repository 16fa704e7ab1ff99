// The tracer's user side; see trace.h. The kernel side is ipc_watch.bpf.c, embedded whole.
#include "watch/trace.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "watch/skeleton.h"

struct Tracer {
  ipc_watch_bpf* skel = nullptr;  // bpftool's, through skeleton.h
  ring_buffer* ring = nullptr;
  void (*seen)(void*, const watch_event&) = nullptr;
  void* context = nullptr;
};

namespace {

// libbpf explains its failures at length on standard error; ipc_watch says the one line that
// matters itself.
int quiet(libbpf_print_level, const char*, va_list) { return 0; }

bool readable(const char* path) { return access(path, R_OK) == 0; }

bool in_user_namespace() {
  FILE* f = std::fopen("/proc/self/uid_map", "r");
  if (f == nullptr) return false;
  unsigned long inside = 1, outside = 1, count = 0;
  const bool whole = std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
                     outside == 0 && count == 4294967295UL;
  std::fclose(f);
  return !whole;
}

bool has_capability(int cap) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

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

std::string why_tracing_is_not_allowed() {
  if (in_user_namespace())
    return "it runs in a user namespace, where the kernel loads no tracer whatever the capabilities";
  const bool admin = has_capability(CAP_SYS_ADMIN);
  if (!admin && !(has_capability(CAP_BPF) && has_capability(CAP_PERFMON)))
    return "it lacks CAP_BPF and CAP_PERFMON (run it as root, or grant both)";
  if (!readable("/sys/kernel/btf/vmlinux"))
    return "the kernel offers no type information (/sys/kernel/btf/vmlinux), which the tracer needs";
  const char* events[] = {"/sys/kernel/tracing/events/syscalls/sys_enter_msgsnd/id",
                          "/sys/kernel/debug/tracing/events/syscalls/sys_enter_msgsnd/id"};
  for (const char* path : events)
    if (readable(path)) return "";
  if (access("/sys/kernel/tracing/events", F_OK) == 0)
    return "tracefs is there but its events may not be read (it needs CAP_DAC_READ_SEARCH as well)";
  if (access("/sys/kernel/tracing", F_OK) == 0 && access("/sys/kernel/tracing/trace", F_OK) != 0)
    return "tracefs is not mounted; as root: mount -t tracefs nodev /sys/kernel/tracing";
  return "the kernel has no syscall tracepoints for the message-queue calls";
}

Tracer* start_tracer(unsigned ns, bool segments, bool detach_bytes, unsigned long ring_bytes,
                     std::string* why) {
  libbpf_set_print(quiet);
  auto* t = new Tracer;
  const skeleton_setup setup{ns, static_cast<unsigned>(getpid()), segments ? 1 : 0, detach_bytes ? 1 : 0,
                             static_cast<unsigned>(ring_bytes)};
  const char* step = "";
  t->skel = skeleton_start(&setup, &step);
  if (t->skel == nullptr) {
    *why = std::string(step) + ": " + std::strerror(errno);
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
