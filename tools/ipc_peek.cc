// ipc_peek: shows what waits on a queue (q) or in a segment (m), named by a key file and id, by
// its id or by its key, without taking or changing it. A message can only be read from a queue
// by taking it, which changes the very thing one wants to look at; Linux copies one without
// taking it through msgrcv with MSG_COPY, its position in place of the type. The chat and desk
// records are decoded by the key file they stand under, or by the key's project id; anything
// else is shown as bytes. Everything shown comes from objects any local user may write, so it
// is shown safely, cut while it is built, and memory stays bounded by what is printed.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/display.h"
#include "common/number.h"
#include "common/usage.h"
#include "common/util.h"
#include "view/printer.h"
#include "view/target.h"
#ifdef IPCTALK_PEEK_WALK
#include "tools/peek_walk.h"
#endif

namespace {

using namespace std::chrono_literals;

const char kUsage[] =
    "usage: ipc_peek [--json] [-n COUNT] [--copy|--walk] q|m PATH ID\n"
    "       ipc_peek [--json] [-n COUNT] [--copy|--walk] q|m --id N\n"
    "       ipc_peek [--json] [-n COUNT] [--copy|--walk] q|m --key KEY\n"
    "Shows the queue (q) or the segment (m) under the key of PATH and the one-character ID, or\n"
    "the one with the id N or the key KEY (hexadecimal, as ipcs prints it), taking and changing\n"
    "nothing: a header from the kernel, then each message oldest first, or the segment's text\n"
    "up to its first NUL. The chat and desk records are decoded, by the key file or by the\n"
    "key's project id; any other queue is shown as bytes. --json prints it all as one object;\n"
    "--encoding text|base64|both says how its texts are written there (text);\n"
    "-n COUNT (--head COUNT) shows only the first COUNT messages of a queue. A long queue is read\n"
    "in one pass inside the kernel where ipc_peek may trace (as root), else copied message by\n"
    "message; --copy always copies, --walk requires the one pass.\n";

// How the messages are read: copied one by one (MSG_COPY), or walked in one pass by the
// kernel-side reader.
enum class Reader { kEither, kCopy, kWalk };

// Up to this many messages, copying them all costs less than loading the one-pass reader (a few
// milliseconds): MSG_COPY walks from the head to each, so a whole copy of n takes about n * n / 2
// steps of the kernel's list.
constexpr std::size_t kCheapCopies = 4000;

int fail(const Target& t, const char* call) {
  const int saved = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s: %s\n", program_name(), what(t).c_str(), call, std::strerror(saved));
  return kExitFailure;
}

// Says that the object the user named is not there, in the words of what they named: an id no
// object has, or a key nothing stands under. Nothing is printed on standard output.
int missing(const Target& t) {
  if (t.kernel_id != -1) {
    std::fprintf(stderr, "%s: %s: no %s has this id; ipcs %s lists those there are\n", program_name(),
                 what(t).c_str(), t.queue ? "queue" : "segment", t.queue ? "-q" : "-m");
  } else if (t.queue) {
    std::fprintf(stderr, "%s: %s: no queue stands under this key; the first program that uses it makes it\n",
                 program_name(), what(t).c_str());
  } else {
    std::fprintf(stderr, "%s: %s: no segment stands under this key (start the segment writer first)\n",
                 program_name(), what(t).c_str());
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
               program_name(), what(t).c_str(), t.queue ? "queue" : "segment", call, std::strerror(saved));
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

// ---- Progress ----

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

// ---- The queue, copied ----

int peek_by_copy(const Target& t, std::size_t head, Printer& out) {
  time_t began = 0;
  msqid_ds before{};
  if (settle(t, &began, &before) == -1) return fail_stat(t, "msgctl IPC_STAT");
  out.queue_head(t, before);
  const std::size_t wanted = std::min<std::size_t>(before.msg_qnum, head);
  // No message is longer than the kernel's largest; the buffer grows only if that was raised
  // meanwhile.
  std::vector<char> buf(sizeof(long) + largest_message());
  std::size_t copied = 0;  // positions done, shown or named
  std::size_t uncopied = 0;
  bool removed = false;
  Progress progress(wanted);
  // A failed write stops the copying at the next message: the output buffer hides it until it
  // fills, and every copy after it would be work for nothing.
  while (copied < wanted && std::ferror(stdout) == 0) {
    const ssize_t n = msgrcv(t.kernel_id, buf.data(), buf.size() - sizeof(long), static_cast<long>(copied),
                             MSG_COPY | IPC_NOWAIT);
    if (n == -1 && errno == E2BIG) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Taken or removed meanwhile: said below.
    if (n == -1 && errno == ENOMSG) break;
    // EINVAL is also a message longer than the current msgmax, which caps every copy: on a
    // queue still there, that position is named and the copy goes on past it.
    if (n == -1 && errno == EINVAL) {
      msqid_ds still{};
      if (msgctl(t.kernel_id, IPC_STAT, &still) == 0) {
        out.uncopied(copied, largest_message());
        ++copied;
        ++uncopied;
        progress.copied(copied);
        continue;
      }
    }
    if (n == -1 && (errno == EIDRM || errno == EINVAL)) {
      removed = true;
      break;
    }
    if (n == -1 && errno == ENOSYS) {
      progress.clear();
      out.abandon();
      std::fflush(stdout);
      std::fprintf(stderr,
                   "%s: this kernel cannot copy a message without taking it (msgrcv with MSG_COPY: %s); "
                   "the header above is all that can be shown\n",
                   program_name(), std::strerror(ENOSYS));
      return kExitFailure;
    }
    if (n == -1) {
      const int saved = errno;
      progress.clear();
      errno = saved;
      return fail_closing(t, "msgrcv MSG_COPY", out);
    }
    long type = 0;
    std::memcpy(&type, buf.data(), sizeof type);
    out.message(copied, type, std::string_view(buf.data() + sizeof(long), static_cast<std::size_t>(n)),
                t.kind);
    ++copied;
    progress.copied(copied);
  }
  progress.clear();
  msqid_ds after{};
  if (!removed && msgctl(t.kernel_id, IPC_STAT, &after) == -1) {
    if (errno != EIDRM && errno != EINVAL) return fail_closing(t, "msgctl IPC_STAT", out);
    removed = true;
  }
  // Changed: the counters, the last sender or receiver or their times moved, or fewer could be
  // copied; a message taken and another sent leave the count as it was, not the rest.
  QueueEnd end;
  end.removed = removed;
  end.changed = !removed && (after.msg_qnum != before.msg_qnum || after.msg_cbytes != before.msg_cbytes ||
                             after.msg_lspid != before.msg_lspid || after.msg_lrpid != before.msg_lrpid ||
                             after.msg_stime != before.msg_stime || after.msg_rtime != before.msg_rtime ||
                             copied != wanted);
  end.maybe_changed = !removed && !end.changed && change_can_hide(before, began);
  end.at_start = before.msg_qnum;
  end.now = after.msg_qnum;
  end.shown = copied - uncopied;
  end.uncopied = uncopied;
  end.head = head;
  out.queue_end(end);
  // What could not be shown is said in the status as on its line.
  if (uncopied == 0) return kExitOk;
  std::fflush(stdout);
  std::fprintf(
      stderr,
      "%s: %s: %zu of the messages stand longer than the current msgmax (%zu bytes) lets a copy take; "
      "named, not shown (the one-pass reader, --walk, reads them)\n",
      program_name(), what(t).c_str(), uncopied, largest_message());
  return kExitFailure;
}

// ---- The queue, walked in one pass ----

// What the walk path gave when it shows nothing: the messages are to be copied instead.
constexpr int kCopyInstead = -1;

#ifdef IPCTALK_PEEK_WALK
// The walks tried on a queue whose counters keep moving under them before it is copied.
constexpr int kWalks = 4;

// Whether two looks at the queue saw the same counters, last sender and receiver and times.
bool same_counters(const msqid_ds& a, const msqid_ds& b) {
  return a.msg_qnum == b.msg_qnum && a.msg_cbytes == b.msg_cbytes && a.msg_lspid == b.msg_lspid &&
         a.msg_lrpid == b.msg_lrpid && a.msg_stime == b.msg_stime && a.msg_rtime == b.msg_rtime &&
         a.msg_ctime == b.msg_ctime;
}

bool same_as(const peek_counters& c, const msqid_ds& ds) {
  return c.deleted == 0 && c.qnum == ds.msg_qnum && c.cbytes == ds.msg_cbytes && c.stime == ds.msg_stime &&
         c.rtime == ds.msg_rtime && c.ctime == ds.msg_ctime && c.lspid == ds.msg_lspid &&
         c.lrpid == ds.msg_lrpid;
}

// Whether the walk read the queue whole as it stood from `before` to `after`: it found it, came
// back to the list's head having read as many messages and bytes as the counters say, with
// room for all of them, and the counters, last sender and receiver and times stood still from
// the look before it, through its start and its end, to the look after it.
bool walked_whole(const peek_walk& w, const msqid_ds& before, const msqid_ds& after) {
  return w.found != 0 && w.closed != 0 && w.overflow == 0 && w.broken == 0 && w.messages == w.start.qnum &&
         w.bytes == w.start.cbytes && same_as(w.start, before) && same_as(w.end, after) &&
         same_counters(before, after);
}

struct Shown {
  Printer* out;
  Kind kind;
  std::size_t wanted;
  std::size_t shown;
};

void show_walked(void* context, long type, std::string_view bytes) {
  auto* s = static_cast<Shown*>(context);
  if (s->shown == s->wanted || std::ferror(stdout) != 0) return;
  s->out->message(s->shown, type, bytes, s->kind);
  ++s->shown;
}

int walk_and_show(const Target& t, std::size_t head, bool required, Walker* w, Printer& out) {
  time_t began = 0;
  msqid_ds before{};
  msqid_ds after{};
  peek_walk walk{};
  bool waited = false;
  if (settle(t, &began, &before) == -1) return fail_stat(t, "msgctl IPC_STAT");
  for (int tries = 0;;) {
    if (walk_once(w, &after, &walk) == -1) {
      if (errno != EIDRM && errno != EINVAL) return fail(t, "msgctl IPC_STAT");
      out.queue_head(t, before);
      QueueEnd end;
      end.removed = true;
      end.at_start = before.msg_qnum;
      end.head = head;
      out.queue_end(end);
      return kExitOk;
    }
    if (walked_whole(walk, before, after)) {
      // Both times in the second the walk began: a message taken and another sent within it
      // would leave no trace. Once more from the next second; then it may have changed.
      if (!change_can_hide(before, began) || waited) break;
      waited = true;
      wait_past(began);
    } else if (walk.walks == 0 || walk.found == 0 || ++tries == kWalks) {
      if (!required) return kCopyInstead;
      // A reader that saw no call, or no queue of that id, would see none the next time either.
      const char* why = walk.walks == 0   ? "its reader did not see the call that makes it walk"
                        : walk.found == 0 ? "its reader found no queue of this id in this IPC namespace"
                                          : "the queue changed under each of its walks";
      std::fflush(stdout);
      std::fprintf(
          stderr,
          "%s: %s: cannot read the queue in one pass: %s (without --walk its messages are copied one "
          "by one)\n",
          program_name(), what(t).c_str(), why);
      return kExitFailure;
    }
    // Again at once: a queue that moved a moment ago may stand still the next.
    began = kernel_seconds();
    if (msgctl(t.kernel_id, IPC_STAT, &before) == -1) return fail_stat(t, "msgctl IPC_STAT");
  }
  out.queue_head(t, before);
  Shown shown{&out, t.kind, std::min<std::size_t>(walk.messages, head), 0};
  const bool whole = read_walk(w, show_walked, &shown);
  QueueEnd end;
  end.changed = !whole || shown.shown != shown.wanted;
  end.maybe_changed = !end.changed && change_can_hide(before, began);
  end.at_start = before.msg_qnum;
  end.now = after.msg_qnum;
  end.shown = shown.shown;
  end.head = head;
  out.queue_end(end);
  return kExitOk;
}
#endif

// Reads the queue in one pass and shows it. Where the reader may not be used here, or the queue
// moved under every walk, kCopyInstead; if the reader was `required`, a line that says why.
// The ring is sized by `ds`, the queue as it stood just before.
int peek_by_walk(const Target& t, std::size_t head, bool required, const msqid_ds& ds, Printer& out) {
#ifdef IPCTALK_PEEK_WALK
  std::string why;
  const std::size_t ring = walk_ring_bytes(ds.msg_qnum, ds.msg_cbytes);
  Walker* w = ring == 0 ? nullptr : start_walker(t.kernel_id, ring, &why);
  if (ring == 0) why = "the queue holds more than its reader takes (64 MiB of records)";
  if (w == nullptr) {
    if (!required) return kCopyInstead;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: cannot read the queue in one pass: %s\n", program_name(), what(t).c_str(),
                 why.c_str());
    return kExitFailure;
  }
  const int status = walk_and_show(t, head, required, w, out);
  stop_walker(w);
  return status;
#else
  (void)head;
  (void)ds;
  (void)out;
  if (!required) return kCopyInstead;
  std::fprintf(stderr,
               "%s: %s: cannot read the queue in one pass: this ipc_peek was built without its one-pass "
               "reader (it needs clang, bpftool and libbpf-dev)\n",
               program_name(), what(t).c_str());
  return kExitFailure;
#endif
}

int peek_queue(const Target& t, std::size_t head, Reader reader, Printer& out) {
  if (reader != Reader::kCopy) {
    msqid_ds ds{};
    if (msgctl(t.kernel_id, IPC_STAT, &ds) == -1) return fail_stat(t, "msgctl IPC_STAT");
    if (reader == Reader::kWalk || std::min<std::size_t>(ds.msg_qnum, head) > kCheapCopies) {
      const int walked = peek_by_walk(t, head, reader == Reader::kWalk, ds, out);
      if (walked != kCopyInstead) return walked;
    }
  }
  return peek_by_copy(t, head, out);
}

// ---- The segment ----

int peek_segment(const Target& t, Printer& out) {
  shmid_ds ds{};
  if (shmctl(t.kernel_id, IPC_STAT, &ds) == -1) return fail_stat(t, "shmctl IPC_STAT");
  out.segment_head(t, ds);
  // Reading it means attaching, as any reader does; read-only, so nothing in it can change.
  const char* mem = static_cast<const char*>(shmat(t.kernel_id, nullptr, SHM_RDONLY));
  if (mem == reinterpret_cast<const char*>(-1)) return fail_closing(t, "shmat", out);
  const std::string_view field(mem, ds.shm_segsz);
  const std::size_t end = field.find('\0');
  out.segment_text(field.substr(0, end), end != std::string_view::npos);
  shmdt(mem);
  return kExitOk;
}

int peek(const Target& t, std::size_t head, Reader reader, Printer&& out) {
  return t.queue ? peek_queue(t, head, reader, out) : peek_segment(t, out);
}

// ---- Arguments ----

// Says which argument is wrong, then the usage; the status of a usage error.
int wrong(const char* why, const char* argument) {
  char shown[256];
  std::fprintf(stderr, "%s: %s", program_name(), why);
  if (argument != nullptr) std::fprintf(stderr, " '%s'", shown_name(shown, argument));
  std::fputc('\n', stderr);
  return usage_error(kUsage);
}

bool whole_number(const char* text, int* n) {
  unsigned long long v = 0;
  if (!parse_whole(text, INT_MAX, &v)) return false;
  *n = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  int at = 1;
  bool json = false;
  Encoding encoding = Encoding::kText;
  std::size_t head = kWhole;
  Reader reader = Reader::kEither;
  for (; at < argc; ++at) {
    if (std::strcmp(argv[at], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[at], "--encoding") == 0) {
      if (at + 1 == argc || !parse_encoding(argv[at + 1], &encoding))
        return wrong("--encoding takes text, base64 or both, not", at + 1 < argc ? argv[at + 1] : nullptr);
      ++at;
    } else if (std::strcmp(argv[at], "--copy") == 0 || std::strcmp(argv[at], "--walk") == 0) {
      const Reader asked = argv[at][2] == 'c' ? Reader::kCopy : Reader::kWalk;
      if (reader != Reader::kEither && reader != asked)
        return wrong("--copy and --walk name two ways to read one queue; choose one, not", argv[at]);
      reader = asked;
    } else if (std::strcmp(argv[at], "-n") == 0 || std::strcmp(argv[at], "--head") == 0) {
      unsigned long long n = 0;
      if (at + 1 == argc) return wrong("say how many messages to show after", argv[at]);
      if (!parse_whole(argv[at + 1], INT_MAX, &n))
        return wrong(argv[at][1] == 'n' ? "-n takes a whole number, not" : "--head takes a whole number, not",
                     argv[at + 1]);
      head = static_cast<std::size_t>(n);
      ++at;
    } else {
      break;
    }
  }
  const int left = argc - at;
  if (left == 0)
    return wrong("say which object: q (a queue) or m (the segment), and how it is named", nullptr);
  Target t;
  if (std::strcmp(argv[at], "q") == 0 || std::strcmp(argv[at], "m") == 0) {
    t.queue = argv[at][0] == 'q';
  } else {
    return wrong("the first argument must be q (a queue) or m (a segment), not", argv[at]);
  }
  if (!t.queue && head != kWhole)
    return wrong("a segment holds no messages to count; -n is for a queue, not", argv[at]);
  if (!t.queue && reader != Reader::kEither)
    return wrong("a segment holds no messages to read; --copy and --walk are for a queue, not", argv[at]);
  if (left < 3) return wrong("too few arguments after", argv[at]);
  if (left > 3) return wrong("too many arguments, from", argv[at + 3]);
  const char* name = argv[at + 1];
  const char* value = argv[at + 2];
  if (std::strcmp(name, "--id") == 0) {
    if (!whole_number(value, &t.kernel_id)) return wrong("--id takes a whole number, not", value);
    t.key_known = false;
    // The kernel tells the key of an id.
    msqid_ds q{};
    shmid_ds m{};
    const int got = t.queue ? msgctl(t.kernel_id, IPC_STAT, &q) : shmctl(t.kernel_id, IPC_STAT, &m);
    if (got == -1 && errno == EINVAL) return missing(t);
    if (got == -1) return fail(t, t.queue ? "msgctl IPC_STAT" : "shmctl IPC_STAT");
    t.key = t.queue ? q.msg_perm.__key : m.shm_perm.__key;
    t.key_known = true;
    t.kind = kind_of_key(t.key);
  } else if (std::strcmp(name, "--key") == 0) {
    if (!parse_key(value, &t.key))
      return wrong("--key takes a hexadecimal number (as ipcs shows it), not", value);
    // Under IPC_PRIVATE every msgget and shmget makes a new object: a tool that only looks makes none.
    if (t.key == IPC_PRIVATE)
      return wrong("key 0 is IPC_PRIVATE, which names no object (a private one is named by --id), not",
                   value);
    t.kind = kind_of_key(t.key);
  } else if (name[0] == '-') {
    return wrong("unknown option", name);
  } else {
    if (std::strlen(value) != 1) return wrong("the project id must be one character, not", value);
    t.path = name;
    t.project = value[0];
    t.key = key_or_exit({t.path, t.project});
    t.kind = kind_of_file(t.path, t.project);
  }
  if (t.kernel_id == -1) {
    t.kernel_id = t.queue ? msgget(t.key, 0) : shmget(t.key, 0, 0);
    if (t.kernel_id == -1 && errno == ENOENT) return missing(t);
    if (t.kernel_id == -1) return fail(t, t.queue ? "msgget" : "shmget");
  }
  const int status = json ? peek(t, head, reader, JsonPrinter(stdout, encoding))
                          : peek(t, head, reader, TextPrinter(stdout));
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) {
    warn_errno("write error on standard output");
    return kExitFailure;
  }
  return owner_lookup_failed() ? kExitFailure : status;
}
