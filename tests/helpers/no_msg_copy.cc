// no_msg_copy: runs a command as on a kernel built without MSG_COPY: a seccomp filter makes
// every msgrcv with that flag fail with ENOSYS and lets every other call through. With
// --fail-from N, the copies of the first N positions go through and every later one fails
// with EIO, as a copy that fails half-way through a queue.
// Usage: no_msg_copy [--fail-from N] PROGRAM [ARG...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

int main(int argc, char* argv[]) {
  int at = 1;
  unsigned from = 0;
  unsigned error = ENOSYS;
  if (argc > 2 && std::strcmp(argv[1], "--fail-from") == 0) {
    from = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    error = EIO;
    at = 3;
  }
  if (argc <= at || argv[at][0] == '-') {
    std::fprintf(stderr, "usage: no_msg_copy [--fail-from N] PROGRAM [ARG...]\n");
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_msgrcv, 0, 5),
      // The low half of the flags argument (the machines here are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MSG_COPY, 0, 3),
      // With MSG_COPY the type argument is the position copied.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, from, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == -1) {
    std::perror("no_msg_copy: seccomp");
    return 1;
  }
  execv(argv[at], argv + at);
  std::perror("no_msg_copy: exec");
  return 127;
}
