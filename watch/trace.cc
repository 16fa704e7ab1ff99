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

#include "common/display.h"
#include "watch/skeleton.h"

struct Tracer {
  ipc_watch_bpf* skel = nullptr;  // bpftool's, through skeleton.h
  ring_buffer* ring = nullptr;
  void (*seen)(void*, const watch_event&) = nullptr;
  void* context = nullptr;
};

namespace {

// libbpf explains its failures at length on standard error; ipc_watch says the one line that
// matters itself, with libbpf's first warning in it (the cause; the later ones say what it
// stopped), since the code libbpf returns may stand for
// another error than the one the kernel gave (a failed read of the kernel's types ends as
// "no such process"). Its error numbers ("-5") are said in words.
char g_first_warning[512];
int keep_last_warning(libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG || g_first_warning[0] != '\0') return 0;
  char said[sizeof g_first_warning];
  std::vsnprintf(said, sizeof said, format, args);
  std::string words;
  for (const char* at = said; *at != '\0' && *at != '\n'; ++at) {
    if (*at == '-' && at[1] >= '1' && at[1] <= '9' && (at == said || at[-1] == ' ' || at[-1] == '=')) {
      char* end = nullptr;
      const long n = std::strtol(at + 1, &end, 10);
      if (n < 4096 && (*end == '\0' || *end == '\n' || *end == ' ' || *end == ')' || *end == ',')) {
        words += std::strerror(static_cast<int>(n));
        at = end - 1;
        continue;
      }
    }
    words += *at;
  }
  char shown[sizeof g_first_warning];
  shown_name(shown, words.c_str());
  std::snprintf(g_first_warning, sizeof g_first_warning, "%s", shown);
  return 0;
}

// 0 if `path` may be read, else the error that says why not.
int unreadable(const char* path) { return access(path, R_OK) == 0 ? 0 : errno; }

// 1 in a user namespace other than the initial one, 0 in the initial one, -1 (errno set) where
// /proc cannot tell.
int in_user_namespace() {
  FILE* f = std::fopen("/proc/self/uid_map", "r");
  if (f == nullptr) return -1;
  unsigned long inside = 1, outside = 1, count = 0;
  const int got = std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count);
  const int error = errno;
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || got != 3) {
    errno = failed ? error : EIO;
    return -1;
  }
  return inside == 0 && outside == 0 && count == 4294967295UL ? 0 : 1;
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
  const int user_ns = in_user_namespace();
  if (user_ns < 0)
    return std::string("/proc/self/uid_map cannot tell its user namespace: ") + std::strerror(errno);
  if (user_ns == 1)
    return "it runs in a user namespace, where the kernel loads no tracer whatever the capabilities";
  const bool admin = has_capability(CAP_SYS_ADMIN);
  if (!admin && !(has_capability(CAP_BPF) && has_capability(CAP_PERFMON)))
    return "it lacks CAP_BPF and CAP_PERFMON (run it as root, or grant both)";
  if (const int error = unreadable("/sys/kernel/btf/vmlinux"); error == ENOENT) {
    return "the kernel offers no type information (/sys/kernel/btf/vmlinux), which the tracer needs";
  } else if (error != 0) {
    return std::string("the kernel's type information (/sys/kernel/btf/vmlinux) cannot be read: ") +
           std::strerror(error);
  }
  const char* events[] = {"/sys/kernel/tracing/events/syscalls/sys_enter_msgsnd/id",
                          "/sys/kernel/debug/tracing/events/syscalls/sys_enter_msgsnd/id"};
  int error = 0;
  for (const char* path : events) {
    const int e = unreadable(path);
    if (e == 0) return "";
    if (error == 0 || error == ENOENT) error = e;
  }
  if (error != ENOENT)
    return std::string("tracefs's events cannot be read (they need CAP_DAC_READ_SEARCH as well): ") +
           std::strerror(error);
  if (access("/sys/kernel/tracing", F_OK) == 0 && access("/sys/kernel/tracing/trace", F_OK) != 0)
    return "tracefs is not mounted; as root: mount -t tracefs nodev /sys/kernel/tracing";
  return "the kernel has no syscall tracepoints for the message-queue calls";
}

Tracer* start_tracer(unsigned ns, bool segments, bool detach_bytes, unsigned long ring_bytes,
                     std::string* why) {
  libbpf_set_print(keep_last_warning);
  g_first_warning[0] = '\0';
  auto* t = new Tracer;
  const skeleton_setup setup{ns, static_cast<unsigned>(getpid()), segments ? 1 : 0, detach_bytes ? 1 : 0,
                             static_cast<unsigned>(ring_bytes)};
  const char* step = "";
  t->skel = skeleton_start(&setup, &step);
  if (t->skel == nullptr) {
    *why = std::string(step) + ": " + std::strerror(errno);
    if (g_first_warning[0] != '\0') *why += std::string(" (") + g_first_warning + ")";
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
