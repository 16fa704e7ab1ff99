// ipc_peek's words for a failure, and the timing of a look at a queue against the kernel's clock.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/util.h"
#include "tools/peek.h"

using namespace std::chrono_literals;

int fail(const Target& t, const char* call) {
  const int saved = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s: %s\n", program_name(), what(t).c_str(), call, std::strerror(saved));
  return kExitFailure;
}

// Says that the object the user named is not there, in the words of what they named: an id no
// object has, or a key nothing stands under. Nothing is printed on standard output.
int missing(const Target& t) {
  const KindWords words = words_of(t.object_kind);
  if (t.kernel_id != -1) {
    std::fprintf(stderr, "%s: %s: no %s has this id; ipcs %s lists those there are\n", program_name(),
                 what(t).c_str(), words.noun, words.ipcs_flag);
  } else {
    // What makes one under the system's keys, for a user who found none there.
    const char* makes = t.object_kind == ObjectKind::kQueue     ? "; the first program that uses it makes it"
                        : t.object_kind == ObjectKind::kSegment ? " (start the segment writer first)"
                                                                : "";
    std::fprintf(stderr, "%s: %s: no %s stands under this key%s\n", program_name(), what(t).c_str(),
                 words.noun, makes);
  }
  return kExitFailure;
}

// Fails as `fail` does, but for an object removed between the look that found it and this call
// (the kernel knows its id no more): that is said in so many words.
int fail_stat(const Target& t, const char* call) {
  const int saved = errno;
  if (saved != EINVAL && saved != EIDRM) return fail(t, call);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: removed before it could be read: no %s has this id now (%s: %s)\n",
               program_name(), what(t).c_str(), words_of(t.object_kind).noun, call, std::strerror(saved));
  return kExitFailure;
}

// Fails as `fail` does, first ending what `out` began on standard output, so that what was
// printed still parses; errno is kept for the diagnostic.
int fail_closing(const Target& t, const char* call, Printer& out) {
  const int saved = errno;
  out.abandon();
  errno = saved;
  return fail(t, call);
}

// The largest message the kernel takes, which bounds the copy buffer; 8192 where it cannot say.
std::size_t largest_message() {
  long msgmax = 8192;
  if (FILE* f = std::fopen("/proc/sys/kernel/msgmax", "r")) {
    if (std::fscanf(f, "%ld", &msgmax) != 1 || msgmax <= 0) msgmax = 8192;
    std::fclose(f);
  }
  return static_cast<std::size_t>(msgmax);
}

// The kernel's clock in whole seconds, as it stamps a queue's last send and receive: read
// through the system call, since the library's clock can turn to the next second a moment
// before the kernel's does.
time_t kernel_seconds() {
#ifdef SYS_time
  return static_cast<time_t>(syscall(SYS_time, nullptr));
#else
  return std::time(nullptr) - 1;  // a second back, so as never to be ahead of the kernel's
#endif
}

// Whether a send and a receive from second `since` on could leave the queue's times, and so
// the whole header, as `ds` has them: both of its times are already that late.
bool change_can_hide(const msqid_ds& ds, time_t since) {
  return ds.msg_stime >= since && ds.msg_rtime >= since;
}

// Waits, a second at most (three tries, should the clock be set back), until the kernel's clock
// has passed second `s`. The kernel's seconds turn at its next tick after this clock's do: once
// this clock has turned, a few milliseconds at a time.
void wait_past(time_t s) {
  for (int tries = 0, ticks = 0; tries < 3 && ticks < 100 && kernel_seconds() <= s;) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(now);
    int pause_ms = 2;
    if (second.count() <= s) {
      pause_ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(second + 1s - now).count()) +
          1;
      ++tries;
    } else {
      ++ticks;
    }
    poll(nullptr, 0, pause_ms);
  }
}

// The queue's counters at the start of a look, and the second it began in; -1 (errno set) if
// they could not be read.
int settle(const Target& t, time_t* began, msqid_ds* before) {
  *began = kernel_seconds();
  if (msgctl(t.kernel_id, IPC_STAT, before) == -1) return -1;
  // Where the last send and receive fell in the second the peek begins, another pair within
  // it would leave every counter, pid and time as it was: begun in the next second, the peek
  // sees any. A queue that stays that busy is said to have perhaps changed.
  if (change_can_hide(*before, *began)) {
    wait_past(*began);
    *began = kernel_seconds();
    if (msgctl(t.kernel_id, IPC_STAT, before) == -1) return -1;
  }
  return 0;
}
