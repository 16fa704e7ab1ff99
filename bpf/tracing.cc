// What a tool that loads a kernel-side program says of it; see tracing.h.
#include "bpf/tracing.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "bpf/skeleton.h"
#include "common/display.h"
#include "common/util.h"

namespace {

// libbpf explains its failures at length on standard error; the tool says the one line that
// matters itself, with libbpf's first warning in it (the cause; the later ones say what it
// stopped), since the code libbpf returns may stand for
// another error than the one the kernel gave (a failed read of the kernel's types ends as
// "no such process"). Its error numbers ("-5") are said in words.
char g_first_warning[512];
int keep_first_warning(libbpf_print_level level, const char* format, va_list args) {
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

// Under -v every message goes to standard error as it comes, a line at a time after the
// program's name, its bytes shown safely: the verifier's log is of the kernel's making, and
// names what the program's sources named.
bool g_verbose = false;
void say_lines(const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length <= 0) return;
  std::string said(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(said.data(), said.size(), format, args);
  said.resize(static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < said.size();) {
    std::size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    std::fprintf(stderr, "%s: ", program_name());
    put_shown(stderr, std::span<const char>(said.data() + at, end - at), Escape::kLines);
    std::fputc('\n', stderr);
    at = end + 1;
  }
}

int on_libbpf_message(libbpf_print_level level, const char* format, va_list args) {
  if (g_verbose) {
    va_list copy;
    va_copy(copy, args);
    say_lines(format, copy);
    va_end(copy);
  }
  return keep_first_warning(level, format, args);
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

}  // namespace

void say_libbpf_messages() {
  g_verbose = true;
  bpf_tool_set_verbose(1);
}

extern "C" int bpf_tool_reads_by_cast(int probe_reads_only) {
  const char* why = "this build always reads them by probe reads";
  int by_cast = 0;
  int error = 0;
  if (probe_reads_only == 0) {
    btf* kernel = btf__load_vmlinux_btf();
    error = kernel == nullptr ? errno : 0;
    by_cast = kernel != nullptr && btf__find_by_name_kind(kernel, "bpf_rdonly_cast", BTF_KIND_FUNC) >= 0;
    btf__free(kernel);
    why = by_cast != 0 ? "this kernel has the kfunc bpf_rdonly_cast"
                       : "this kernel has no kfunc bpf_rdonly_cast (it came in 6.2)";
  }
  if (g_verbose && error != 0)
    std::fprintf(stderr,
                 "%s: reads the kernel's objects by probe reads: its type information cannot be read: %s\n",
                 program_name(), std::strerror(error));
  else if (g_verbose)
    std::fprintf(stderr, "%s: reads the kernel's objects by %s: %s\n", program_name(),
                 by_cast != 0 ? "plain loads" : "probe reads", why);
  return by_cast;
}

void keep_libbpf_cause() {
  libbpf_set_print(on_libbpf_message);
  g_first_warning[0] = '\0';
}

const char* libbpf_cause() { return g_first_warning; }

std::string why_tracing_is_not_allowed(const char* event) {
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
  const std::string events[] = {std::string("/sys/kernel/tracing/events/syscalls/") + event + "/id",
                                std::string("/sys/kernel/debug/tracing/events/syscalls/") + event + "/id"};
  int error = 0;
  for (const std::string& path : events) {
    const int e = unreadable(path.c_str());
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

std::string failed_step(const char* step) {
  std::string why = std::string(step) + ": " + std::strerror(errno);
  if (libbpf_cause()[0] != '\0') why += std::string(" (") + libbpf_cause() + ")";
  return why;
}

bool own_pid_namespace(unsigned long long* dev, unsigned long long* ino) {
  struct stat st {};
  if (stat("/proc/self/ns/pid", &st) != 0) return false;
  // The kernel keeps a device as its major number above 20 bits of minor.
  *dev = (static_cast<unsigned long long>(major(st.st_dev)) << 20) | minor(st.st_dev);
  *ino = st.st_ino;
  return true;
}
