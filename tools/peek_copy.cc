// ipc_peek's copying reader: each message copied without taking it (msgrcv with MSG_COPY, its
// position in place of the type), with a line of progress where a long copy takes a while.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/util.h"
#include "tools/peek.h"

namespace {

// A line on standard error, rewritten in place, that says how far a long copy has come: only
// where standard error is a terminal that the listing itself does not go to (there its lines
// show how far it has come), and only once the copy has taken a while.
class Progress {
 public:
  explicit Progress(std::size_t total) : total_(total), next_(Clock::now() + std::chrono::milliseconds(300)) {
    struct stat err {};
    struct stat out {};
    shown_ = isatty(STDERR_FILENO) == 1 && fstat(STDERR_FILENO, &err) == 0 &&
             !(isatty(STDOUT_FILENO) == 1 && fstat(STDOUT_FILENO, &out) == 0 && out.st_rdev == err.st_rdev);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { clear(); }

  void copied(std::size_t n) {
    if (!shown_ || (n % 64) != 0) return;
    const Clock::time_point now = Clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(100);
    char line[96];
    const int len =
        std::snprintf(line, sizeof line, "\r%s: copied %zu of %zu messages", program_name(), n, total_);
    if (len <= 0) return;
    // What stdout has so far goes out first, so that the line is not cleared before it.
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fflush(stderr);
    width_ = static_cast<std::size_t>(len) - 1;
  }
  // Takes the line away, before anything else is said on standard error.
  void clear() {
    if (width_ == 0) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    width_ = 0;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::size_t total_;
  Clock::time_point next_;
  bool shown_ = false;
  std::size_t width_ = 0;
};

// How far a copy of the queue came.
struct Copy {
  std::size_t wanted = 0;
  std::size_t copied = 0;  // positions done, shown or named
  std::size_t uncopied = 0;
  bool removed = false;
};

// Says that this kernel copies no message without taking it; the status of that failure.
int cannot_copy(Printer& out) {
  out.abandon();
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s: this kernel cannot copy a message without taking it (msgrcv with MSG_COPY: %s); "
               "the header above is all that can be shown\n",
               program_name(), std::strerror(ENOSYS));
  return kExitFailure;
}

// Copies the messages wanted into `out`, as far as the queue lets: -1 when the copy ended as the
// queue did, else the status of a failure said.
int copy_messages(const Target& t, Copy* c, Printer& out) {
  // No message is longer than the kernel's largest; the buffer grows only if that was raised
  // meanwhile.
  std::vector<char> buf(sizeof(long) + largest_message());
  Progress progress(c->wanted);
  // A failed write stops the copying at the next message: the output buffer hides it until it
  // fills, and every copy after it would be work for nothing.
  while (c->copied < c->wanted && std::ferror(stdout) == 0) {
    const ssize_t n = msgrcv(t.kernel_id, buf.data(), buf.size() - sizeof(long), static_cast<long>(c->copied),
                             MSG_COPY | IPC_NOWAIT);
    if (n == -1 && errno == E2BIG) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Taken or removed meanwhile: said at the end.
    if (n == -1 && errno == ENOMSG) break;
    // EINVAL is also a message longer than the current msgmax, which caps every copy: on a
    // queue still there, that position is named and the copy goes on past it.
    msqid_ds still{};
    if (n == -1 && errno == EINVAL && msgctl(t.kernel_id, IPC_STAT, &still) == 0) {
      out.uncopied(c->copied, largest_message());
      ++c->uncopied;
    } else if (n == -1 && (errno == EIDRM || errno == EINVAL)) {
      c->removed = true;
      break;
    } else if (n == -1) {
      const int saved = errno;
      progress.clear();
      errno = saved;
      return saved == ENOSYS ? cannot_copy(out) : fail_closing(t, "msgrcv MSG_COPY", out);
    } else {
      long type = 0;
      std::memcpy(&type, buf.data(), sizeof type);
      out.message(c->copied, type, std::string_view(buf.data() + sizeof(long), static_cast<std::size_t>(n)),
                  t.kind);
    }
    ++c->copied;
    progress.copied(c->copied);
  }
  return -1;
}

// Changed: the counters, the last sender or receiver or their times moved, or fewer could be
// copied; a message taken and another sent leave the count as it was, not the rest.
bool moved(const msqid_ds& before, const msqid_ds& after, const Copy& c) {
  return after.msg_qnum != before.msg_qnum || after.msg_cbytes != before.msg_cbytes ||
         after.msg_lspid != before.msg_lspid || after.msg_lrpid != before.msg_lrpid ||
         after.msg_stime != before.msg_stime || after.msg_rtime != before.msg_rtime || c.copied != c.wanted;
}

}  // namespace

int peek_by_copy(const Target& t, std::size_t head, Printer& out) {
  time_t began = 0;
  msqid_ds before{};
  if (settle(t, &began, &before) == -1) return fail_stat(t, "msgctl IPC_STAT");
  out.queue_head(t, before);
  Copy c;
  c.wanted = std::min<std::size_t>(before.msg_qnum, head);
  if (const int failed = copy_messages(t, &c, out); failed != -1) return failed;
  msqid_ds after{};
  if (!c.removed && msgctl(t.kernel_id, IPC_STAT, &after) == -1) {
    if (errno != EIDRM && errno != EINVAL) return fail_closing(t, "msgctl IPC_STAT", out);
    c.removed = true;
  }
  QueueEnd end;
  end.removed = c.removed;
  end.changed = !c.removed && moved(before, after, c);
  end.maybe_changed = !c.removed && !end.changed && change_can_hide(before, began);
  end.at_start = before.msg_qnum;
  end.now = after.msg_qnum;
  end.shown = c.copied - c.uncopied;
  end.uncopied = c.uncopied;
  end.head = head;
  out.queue_end(end);
  // What could not be shown is said in the status as on its line.
  if (c.uncopied == 0) return kExitOk;
  std::fflush(stdout);
  std::fprintf(
      stderr,
      "%s: %s: %zu of the messages stand longer than the current msgmax (%zu bytes) lets a copy take; "
      "named, not shown (the one-pass reader, --walk, reads them)\n",
      program_name(), what(t).c_str(), c.uncopied, largest_message());
  return kExitFailure;
}
