// Sampling the queues of this namespace; see sample.h.
#include "watch/sample.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/util.h"

namespace {

// The kernel's own flag for a copy by position; not in every libc's header.
constexpr int kMsgCopy = 040000;
// Messages copied from a queue at one look for --standing: a deep queue is listed by its head
// and the count beyond it.
constexpr std::size_t kMostCopied = 4096;
// A queue up to this deep is copied whole at each look; a deeper one by its ends only: a copy by
// position walks the kernel's list from its head, so that a whole copy of n messages costs
// n * n / 2 steps under the queue's lock, which its users wait for.
constexpr std::size_t kWholeUpTo = 256;
// The ends copied of a deep queue at a look, at the least and at the most: as many again as
// moved at the last look, so that what the next look finds gone from the head or new at the
// tail is within what it copied.
constexpr std::size_t kLeastHead = 16;
constexpr std::size_t kLeastTail = 4;
constexpr std::size_t kMostEnd = 2048;
// Messages taken from the tail between two looks that an account looks for: a receiver that asks
// for a type takes the message it finds first, most often one sent a moment before.
constexpr std::size_t kMostFromTail = 64;
// Tries at a look whose copies the queue moved under, before that queue waits for the next.
constexpr int kTries = 2;
// The pause between looks: 10 ms at the least, and never less than fourteen times what a look
// cost the processor, so that sampling takes a fifteenth of a core at the most, however deep the
// queues.
constexpr unsigned long long kLeastPauseNs = 10'000'000;
constexpr unsigned long long kMostPauseNs = 1'000'000'000;

struct Counters {
  key_t key = 0;
  int id = -1;
  unsigned mode = 0;
  unsigned long cbytes = 0;
  unsigned long qnum = 0;
  unsigned pid_send = 0;
  unsigned pid_receive = 0;
  unsigned uid = 0;
  unsigned cuid = 0;
  long long stime = 0;
  long long rtime = 0;
};

struct Copy {
  long type = 0;
  std::string bytes;
  bool operator==(const Copy&) const = default;
};

// What one look copied of a queue, all of it as the queue stood at one moment: its counters,
// and its messages whole, or its first and its last.
struct Snapshot {
  Counters c;
  bool whole = false;
  std::vector<Copy> head;  // from position 0; every message where whole
  std::vector<Copy> tail;  // the last ones, behind those of head (none where whole)

  // The message at `at`, where this look copied it.
  const Copy* at(std::size_t at) const {
    if (at < head.size()) return &head[at];
    const std::size_t first_of_tail = c.qnum - tail.size();
    if (!whole && at >= first_of_tail && at < c.qnum) return &tail[at - first_of_tail];
    return nullptr;
  }
};

struct Queue {
  Snapshot last;
  bool snapped = false;  // `last` holds a look's copies, not only the counters of the list
  bool unreadable = false;
  // How many the last look found moved at each end: the next copies as many again, and more.
  std::size_t head_moved = 0;
  std::size_t tail_moved = 0;
};

bool followed(const QueueFilter& f, const Counters& c) {
  return (!f.by_id || f.id == c.id) && (!f.by_key || f.key == c.key);
}

// Every queue of this namespace with its counters, from /proc/sysvipc/msg.
bool read_counters(std::vector<Counters>* out) {
  FILE* f = std::fopen("/proc/sysvipc/msg", "r");
  if (f == nullptr) return false;
  char line[512];
  out->clear();
  // The first line names the columns; a file without one holds no queue.
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::exchange(header, false)) continue;
    Counters c;
    unsigned gid = 0, cgid = 0;
    long long ctime = 0;
    if (std::sscanf(line, "%d %d %o %lu %lu %u %u %u %u %u %u %lld %lld %lld", &c.key, &c.id, &c.mode,
                    &c.cbytes, &c.qnum, &c.pid_send, &c.pid_receive, &c.uid, &gid, &c.cuid, &cgid, &c.stime,
                    &c.rtime, &ctime) == 14)
      out->push_back(c);
  }
  // The read's error is the one said, whatever closing the file does to errno.
  const bool ok = !std::ferror(f);
  const int saved = errno;
  std::fclose(f);
  errno = saved;
  return ok;
}

// The message at position `at`; false with errno where it could not be copied.
bool copy_at(int id, std::size_t at, Copy* out) {
  static std::vector<char> buf(sizeof(long) + 65536);
  for (;;) {
    const ssize_t n =
        msgrcv(id, buf.data(), buf.size() - sizeof(long), static_cast<long>(at), kMsgCopy | IPC_NOWAIT);
    if (n == -1 && errno == E2BIG && buf.size() < (64u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (n == -1) return false;
    std::memcpy(&out->type, buf.data(), sizeof out->type);
    out->bytes.assign(buf.data() + sizeof(long), static_cast<std::size_t>(n));
    return true;
  }
}

// What stands on the queue, oldest first, as far as it can be copied; one that went meanwhile
// gives what was copied. A copy that failed otherwise leaves its errno in `*error`.
std::vector<Copy> copy_messages(int id, unsigned long count, int* error = nullptr) {
  std::vector<Copy> out;
  for (unsigned long at = 0; at < count && out.size() < kMostCopied; ++at) {
    Copy c;
    if (!copy_at(id, at, &c)) {
      if (error != nullptr) *error = errno;
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The queue's counters as IPC_STAT gives them, into `c` (whose key and id stay); false with errno.
bool stat_queue(int id, Counters* c) {
  msqid_ds ds{};
  if (msgctl(id, IPC_STAT, &ds) == -1) return false;
  c->qnum = ds.msg_qnum;
  c->cbytes = ds.msg_cbytes;
  c->pid_send = static_cast<unsigned>(ds.msg_lspid);
  c->pid_receive = static_cast<unsigned>(ds.msg_lrpid);
  c->stime = ds.msg_stime;
  c->rtime = ds.msg_rtime;
  c->mode = ds.msg_perm.mode;
  return true;
}

bool same_counters(const Counters& a, const Counters& b) {
  return a.qnum == b.qnum && a.cbytes == b.cbytes && a.pid_send == b.pid_send &&
         a.pid_receive == b.pid_receive && a.stime == b.stime && a.rtime == b.rtime;
}

enum class Look { kTaken, kMoved, kFailed };

// Copies positions [from, to) of the queue into `out`; kMoved where one was gone meanwhile.
Look copy_range(int id, std::size_t from, std::size_t to, std::vector<Copy>* out) {
  for (std::size_t at = from; at < to; ++at) {
    Copy c;
    if (!copy_at(id, at, &c)) return errno == ENOMSG ? Look::kMoved : Look::kFailed;
    out->push_back(std::move(c));
  }
  return Look::kTaken;
}

// Copies the queue whole where it is shallow, else its first `head` and last `tail` messages,
// and makes sure the copies are of one moment: a shallow queue is copied twice, and must be the
// same both times (a message taken from the middle while it was copied shifts what follows it);
// of a deep one both ends are copied again. kMoved where they are not; kFailed leaves errno.
Look take_snapshot(const Counters& listed, std::size_t head, std::size_t tail, Snapshot* out) {
  Snapshot s;
  s.c = listed;
  if (!stat_queue(listed.id, &s.c)) return Look::kFailed;
  const std::size_t n = s.c.qnum;
  s.whole = n <= kWholeUpTo || n <= head + tail;
  if (s.whole) {
    std::vector<Copy> again;
    for (std::vector<Copy>* copy : {&s.head, &again})
      if (const Look l = copy_range(listed.id, 0, n, copy); l != Look::kTaken) return l;
    // Taken or sent at the tail meanwhile, the queue holds more or fewer than were copied.
    Copy past;
    if (!(again == s.head) || copy_at(listed.id, n, &past) || errno != ENOMSG) return Look::kMoved;
    // The counters are those of what was copied.
    s.c.cbytes = 0;
    for (const Copy& c : s.head) s.c.cbytes += c.bytes.size();
  } else {
    if (const Look l = copy_range(listed.id, 0, head, &s.head); l != Look::kTaken) return l;
    if (const Look l = copy_range(listed.id, n - tail, n, &s.tail); l != Look::kTaken) return l;
    Counters again = s.c;
    if (!stat_queue(listed.id, &again)) return Look::kFailed;
    // As many messages of as many bytes, and both ends as they were: a message taken and another
    // of the same size sent meanwhile would have shifted one end. Only one sent and taken past the
    // tail copied leaves all of it so, and changes none of the copies either.
    if (again.qnum != n || again.cbytes != s.c.cbytes) return Look::kMoved;
    Copy c;
    if (!copy_at(listed.id, 0, &c) || !(c == s.head.front())) return Look::kMoved;
    if (!copy_at(listed.id, n - 1, &c) || !(c == s.tail.back())) return Look::kMoved;
  }
  *out = std::move(s);
  return Look::kTaken;
}

// What moved between two looks: the messages taken (by where they stood) and those sent.
struct Moves {
  std::vector<const Copy*> taken;
  std::vector<Copy> sent;
  bool alike = false;             // another account of the same copies would do as well
  std::vector<bool> taken_alike;  // of each taken: another message that stood has its bytes
};

// Both looks whole: what stood and stays is the longest run of the first look that the second
// begins with, in order (every send lands at the tail, a receive may take from anywhere); what
// the second holds past it was sent.
Moves moves_of_whole(const Snapshot& was, const Snapshot& now) {
  Moves m;
  std::size_t j = 0;
  for (const Copy& c : was.head) {
    if (j < now.head.size() && c == now.head[j]) {
      ++j;
    } else {
      m.taken.push_back(&c);
    }
  }
  m.sent.assign(now.head.begin() + static_cast<long>(j), now.head.end());
  // A message taken of bytes that another of the first look also holds could have been that one.
  std::map<std::string_view, int> count;
  for (const Copy& c : was.head) ++count[c.bytes];
  for (const Copy* c : m.taken) m.taken_alike.push_back(count[c->bytes] > 1);
  return m;
}

// A deep queue, known by its ends: the account that explains the second look by the fewest
// moves, r taken from the head, t from the tail and the rest of the second look's tail sent,
// checked against every message both looks copied and the queue's byte count. False where none
// does (a message taken from the middle, or more than the ends copied moved).
bool moves_of_ends(const Snapshot& was, const Snapshot& now, Moves* m) {
  const std::size_t n = was.c.qnum;
  const std::size_t n2 = now.c.qnum;
  const std::size_t most_r = was.whole ? n : was.head.size();
  const std::size_t most_t = std::min(kMostFromTail, was.whole ? n : was.tail.size());
  bool found = false;
  for (std::size_t total = 0; total <= most_r + most_t; ++total) {
    for (std::size_t t = 0; t <= std::min(total, most_t); ++t) {
      const std::size_t r = total - t;
      if (r > most_r || r + t > n) continue;
      const std::size_t kept = n - r - t;
      if (n2 < kept) continue;
      // Every message of the second look that stayed is the first's, moved up by r.
      bool fits = true;
      bool compared = kept == 0;
      const auto check = [&](std::size_t j) {
        const Copy* a = now.at(j);
        const Copy* b = j < kept ? was.at(r + j) : nullptr;
        if (a == nullptr || b == nullptr) return;
        compared = true;
        fits = fits && *a == *b;
      };
      for (std::size_t j = 0; fits && j < std::min(kept, now.head.size()); ++j) check(j);
      for (std::size_t j = n2 - now.tail.size(); fits && !now.whole && j < std::min(n2, kept); ++j) check(j);
      if (!fits || !compared) continue;
      // Each one sent must have been copied, and the bytes must add up.
      unsigned long long bytes = was.c.cbytes;
      for (std::size_t i = 0; i < r; ++i) bytes -= was.at(i)->bytes.size();
      for (std::size_t i = n - t; i < n; ++i) bytes -= was.at(i)->bytes.size();
      for (std::size_t j = kept; fits && j < n2; ++j) {
        if (now.at(j) == nullptr) fits = false;
        if (fits) bytes += now.at(j)->bytes.size();
      }
      if (!fits || bytes != now.c.cbytes) continue;
      if (found) {
        m->alike = true;
        return true;
      }
      found = true;
      for (std::size_t i = 0; i < r; ++i) m->taken.push_back(was.at(i));
      for (std::size_t i = n - t; i < n; ++i) m->taken.push_back(was.at(i));
      for (std::size_t j = kept; j < n2; ++j) m->sent.push_back(*now.at(j));
    }
    // A rival account makes as few moves: one of more could always take a message and send its
    // like again.
    if (found) break;
  }
  return found;
}

unsigned long long now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
         static_cast<unsigned long long>(ts.tv_nsec);
}

unsigned own_namespace() {
  struct stat st {};
  return stat("/proc/self/ns/ipc", &st) == 0 ? static_cast<unsigned>(st.st_ino) : 0;
}

// A record of what a look found, as the tracer would have made it where it can say as much.
watch_event record(unsigned call, const Counters& c, unsigned pid) {
  watch_event e{};
  e.enter_ns = e.exit_ns = now_ns();
  e.call = call;
  e.qid = c.id;
  e.key = c.key;
  e.found = 1;
  e.ns = own_namespace();
  e.pid = pid;
  e.tid = pid;
  e.uid = static_cast<__u32>(-1);
  e.mode = c.mode;
  e.qnum = c.qnum;
  // The name the process has now: the one it had at the call is not to be had.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
  if (FILE* f = pid != 0 ? std::fopen(path, "r") : nullptr) {
    const std::size_t n = std::fread(e.comm, 1, sizeof e.comm - 1, f);
    if (n > 0 && e.comm[n - 1] == '\n') e.comm[n - 1] = '\0';
    std::fclose(f);
  }
  return e;
}

void with_text(watch_event* e, const Copy& m) {
  e->type = m.type;
  e->text_len = static_cast<__u32>(m.bytes.size() < WATCH_TEXT_MAX ? m.bytes.size() : WATCH_TEXT_MAX);
  std::memcpy(e->text, m.bytes.data(), e->text_len);
}

// What the counters say of a queue at one look: "3 messages of 150 bytes".
std::string held(const Counters& c) {
  return std::to_string(c.qnum) + (c.qnum == 1 ? " message of " : " messages of ") +
         std::to_string(c.cbytes) + " bytes";
}

}  // namespace

struct Sampler {
  QueueFilter filter;
  bool first = true;
  std::map<int, Queue> queues;
  std::string why;  // what the last note inferred, said while it is shown
  // The looks and the time between them, as measured.
  unsigned long long looks = 0;
  unsigned long long first_look_ns = 0;
  unsigned long long last_look_ns = 0;
  unsigned long long longest_gap_ns = 0;
  unsigned long long cost_ns = 0;  // what the last look cost the processor
};

Sampler* start_sampler(const QueueFilter& filter, std::string* why) {
  std::vector<Counters> c;
  if (!read_counters(&c)) {
    *why = std::string("/proc/sysvipc/msg: ") + std::strerror(errno);
    return nullptr;
  }
  auto* s = new Sampler;
  s->filter = filter;
  return s;
}

namespace {

using Seen = void (*)(void*, const watch_event&, const Note&);

// What a queue it may not copy did, as its counters tell: no message, only how many more or
// fewer stand, and who sent and took last.
void counted(Sampler* s, const Counters& was, const Counters& c, Seen seen, void* context) {
  if (same_counters(was, c)) return;
  s->why = "counted from the kernel's counters only (the queue may not be read here): it holds " + held(c) +
           ", at the last look " + held(was) + "; its last sender is pid " + std::to_string(c.pid_send) +
           ", its last receiver pid " + std::to_string(c.pid_receive);
  seen(context, record(0, c, c.stime != was.stime ? c.pid_send : c.pid_receive),
       {true, s->why.c_str(), -1, NoteKind::kUnseen, {}});
}

void show_moves(const Queue& was, const Snapshot& now, const Moves& m, Seen seen, void* context) {
  const Counters& c = now.c;
  const char* taken_why =
      "taken between two looks; the pid is the queue's last receiver, perhaps not this one's";
  const char* alike_why =
      "taken between two looks; alike messages stood, so which of them moved is not known; the pid is the "
      "queue's last receiver, perhaps not this one's";
  const char* sent_why =
      m.alike
          ? "found between two looks; alike messages stood, so which of them moved is not known; the pid is "
            "the queue's last sender, perhaps not this one's"
          : "found between two looks; the pid is the queue's last sender, perhaps not this one's";
  for (std::size_t i = 0; i < m.taken.size(); ++i) {
    const Copy* t = m.taken[i];
    const bool alike = m.alike || (i < m.taken_alike.size() && m.taken_alike[i]);
    watch_event e = record(WATCH_MSGRCV, c, c.pid_receive);
    with_text(&e, *t);
    e.ret = static_cast<long long>(t->bytes.size());
    seen(context, e, {true, alike ? alike_why : taken_why, -1, NoteKind::kCall, {}});
  }
  for (const Copy& sent : m.sent) {
    watch_event e = record(WATCH_MSGSND, c, c.pid_send);
    with_text(&e, sent);
    e.size = sent.bytes.size();
    seen(context, e, {true, sent_why, -1, NoteKind::kCall, {}});
  }
  // The counters tell of calls the copies did not show: a message sent and taken between two
  // looks, or handed straight to a waiting receiver.
  const Counters& b = was.last.c;
  if ((c.stime != b.stime || c.pid_send != b.pid_send) && m.sent.empty())
    seen(context, record(0, c, c.pid_send),
         {true,
          "the last sender changed without a message seen: sent and taken between two looks, or handed "
          "off",
          -1,
          NoteKind::kUnseen,
          {}});
  if ((c.rtime != b.rtime || c.pid_receive != b.pid_receive) && m.taken.empty() && m.sent.empty())
    seen(context, record(0, c, c.pid_receive),
         {true,
          "the last receiver changed without a message seen taken: a hand-off, or one sent and taken "
          "between two looks",
          -1,
          NoteKind::kUnseen,
          {}});
}

}  // namespace

bool read_sampler(Sampler* s, void (*seen)(void*, const watch_event&, const Note&), void* context) {
  const unsigned long long began = now_ns();
  const unsigned long long cpu_began = now_ns(CLOCK_THREAD_CPUTIME_ID);
  if (s->looks > 0) s->longest_gap_ns = std::max(s->longest_gap_ns, began - s->last_look_ns);
  if (s->looks == 0) s->first_look_ns = began;
  s->last_look_ns = began;
  ++s->looks;
  std::vector<Counters> listed;
  if (!read_counters(&listed)) return false;
  std::map<int, Queue> next;
  for (const Counters& c : listed) {
    if (!followed(s->filter, c)) continue;
    const auto was = s->queues.find(c.id);
    const bool known = was != s->queues.end() && was->second.last.c.key == c.key;
    if (!s->first && !known) {
      watch_event e = record(WATCH_MSGGET, c, 0);
      e.created = 1;
      e.uid = c.cuid;
      e.qnum = 0;
      seen(context, e,
           {true, "the queue appeared between two looks; its maker is not known", -1, NoteKind::kCall, {}});
    }
    Queue q;
    if (known) q = was->second;
    if (!known) {
      q.last.c = c;
    }
    if (!q.unreadable) {
      const std::size_t head = std::min(2 * q.head_moved + kLeastHead, kMostEnd);
      const std::size_t tail = std::min(2 * q.tail_moved + kLeastTail, kMostEnd);
      Snapshot now;
      Look look = Look::kMoved;
      for (int tries = 0; tries < kTries && look == Look::kMoved; ++tries)
        look = take_snapshot(c, head, tail, &now);
      if (look == Look::kFailed && errno == EACCES) {
        q.unreadable = true;
        std::fflush(stdout);
        std::fprintf(
            stderr,
            "%s: queue %d (key 0x%08x) may not be read here (%s): its messages cannot be copied, and "
            "what passes on it is counted from the kernel's counters only\n",
            program_name(), c.id, static_cast<unsigned>(c.key), std::strerror(EACCES));
      } else if (look == Look::kFailed && (errno == EIDRM || errno == EINVAL)) {
        // Removed meanwhile: the next look tells it.
        if (known) next.emplace(c.id, std::move(q));
        continue;
      } else if (look == Look::kFailed) {
        return false;
      } else if (look == Look::kMoved) {
        // Never still long enough to be copied at one moment: it is compared at the next look.
        next.emplace(c.id, std::move(q));
        continue;
      } else if (!q.snapped) {
        q.last = std::move(now);
        q.snapped = true;
      } else {
        Moves m;
        bool told = false;
        if (q.last.whole && now.whole) {
          m = moves_of_whole(q.last, now);
          told = true;
        } else {
          told = moves_of_ends(q.last, now, &m);
        }
        if (told) {
          show_moves(q, now, m, seen, context);
          q.head_moved = m.taken.size();
          q.tail_moved = m.sent.size();
        } else {
          // More moved than the ends tell: said from the counters, and the ends copied wider.
          s->why =
              "the queue changed beyond what its first and last messages tell, counted from the kernel's "
              "counters only: it holds " +
              held(now.c) + ", at the last look " + held(q.last.c);
          seen(context, record(0, now.c, now.c.pid_send), {true, s->why.c_str(), -1, NoteKind::kUnseen, {}});
          q.head_moved = std::min(kMostEnd, 2 * head);
          q.tail_moved = std::min(kMostEnd, 2 * tail);
        }
        q.last = std::move(now);
      }
      if (!q.unreadable) {
        next.emplace(c.id, std::move(q));
        continue;
      }
    } else if (known) {
      counted(s, q.last.c, c, seen, context);
    }
    q.last.c = c;
    next.emplace(c.id, std::move(q));
  }
  if (!s->first) {
    for (const auto& [id, q] : s->queues) {
      if (next.count(id) != 0) continue;
      watch_event e = record(WATCH_MSGCTL, q.last.c, 0);
      e.flags = IPC_RMID;
      e.qnum = q.last.c.qnum;
      e.qbytes = q.last.c.cbytes;
      seen(context, e,
           {true,
            "the queue went between two looks; its remover is not known, the messages are as last seen",
            -1,
            NoteKind::kCall,
            {}});
    }
  }
  s->queues = std::move(next);
  s->first = false;
  s->cost_ns = now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_began;
  return true;
}

int sampler_pause_ms(const Sampler* s) {
  const unsigned long long pause = std::clamp(14 * s->cost_ns, kLeastPauseNs, kMostPauseNs);
  return static_cast<int>((pause + 999'999) / 1'000'000);
}

double sampler_interval_ms(const Sampler* s) {
  if (s->looks < 2) return (static_cast<double>(s->cost_ns) + sampler_pause_ms(s) * 1e6) / 1e6;
  return static_cast<double>(s->last_look_ns - s->first_look_ns) / static_cast<double>(s->looks - 1) / 1e6;
}

double sampler_longest_gap_ms(const Sampler* s) { return static_cast<double>(s->longest_gap_ns) / 1e6; }

unsigned long long sampler_looks(const Sampler* s) { return s->looks; }

void stop_sampler(Sampler* s) { delete s; }

bool list_standing(const QueueFilter& filter, void (*seen)(void*, const watch_event&, const Note&),
                   void* context) {
  std::vector<Counters> now;
  if (!read_counters(&now)) return false;
  for (const Counters& c : now) {
    if (!followed(filter, c)) continue;
    int error = 0;
    const std::vector<Copy> messages = copy_messages(c.id, c.qnum, &error);
    // A queue another user keeps to themselves is theirs to keep: it is named, once, and the
    // others are listed all the same.
    if (error == EACCES && messages.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "%s: --standing: queue %d (key 0x%08x) may not be read here (%s); its %lu messages "
                   "are not listed\n",
                   program_name(), c.id, static_cast<unsigned>(c.key), std::strerror(error), c.qnum);
      continue;
    }
    // Taken or removed meanwhile is what the queue did, said below; anything else is a failure.
    if (error != 0 && error != ENOMSG && error != EIDRM && error != EINVAL) {
      errno = error;
      return false;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      watch_event e = record(WATCH_MSGRCV, c, 0);
      e.flags = kMsgCopy | IPC_NOWAIT;
      e.rule = static_cast<long long>(i);
      e.ret = static_cast<long long>(messages[i].bytes.size());
      with_text(&e, messages[i]);
      e.comm[0] = '\0';
      seen(context, e, {false, nullptr, -1, NoteKind::kStanding, {}});
    }
    if (messages.size() < c.qnum) {
      static std::string why;
      why = "more messages stood than could be copied: " +
            (error != 0
                 ? std::string("the next copy said ") + std::strerror(error) + " (taken or removed meanwhile)"
                 : std::string("past the most copied at once"));
      // The record of what was not copied carries how many stood and how many were copied.
      watch_event more = record(0, c, 0);
      more.qnum = c.qnum;
      more.rule = static_cast<long long>(messages.size());
      seen(context, more, {false, why.c_str(), -1, NoteKind::kStanding, {}});
    }
  }
  return true;
}

namespace {

// What a queue id names in an IPC namespace: its key, or why it could not be told.
struct Looked {
  bool known = false;
  key_t key = 0;
  std::string why;
};

// Looks queue `id` up in the IPC namespace that `ns_fd` holds open, which need not be the
// watch's: a thread of its own enters it and ends, so the watch's other calls stay in its own
// namespace, and the open descriptor keeps the namespace whole if its processes end meanwhile.
Looked look_up(int id, int ns_fd, bool own) {
  Looked l;
  const auto stat_it = [&] {
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) != 0) {
      l.why = std::string("msgctl IPC_STAT: ") + std::strerror(errno);
      return;
    }
    l.known = true;
    l.key = ds.msg_perm.__key;
  };
  if (own) {
    stat_it();
    return l;
  }
  std::thread there([&] {
    if (setns(ns_fd, CLONE_NEWIPC) != 0) {
      l.why = std::string("entering its namespace: ") + std::strerror(errno);
      return;
    }
    stat_it();
  });
  there.join();
  return l;
}

}  // namespace

long list_blocked(const QueueFilter& filter, unsigned ns,
                  void (*seen)(void* context, const watch_event& e, const Note& n), void* context) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  const unsigned own = own_namespace();
  long unread = 0;
  // Each queue once a namespace: its threads' waits name it alike.
  std::map<std::pair<unsigned, int>, Looked> looked;
  // A process that ended meanwhile, or a kernel thread (no namespaces), is no loss.
  // One thread reads each folder: readdir is sound here, and readdir_r is deprecated by glibc.
  // cppcheck-suppress readdirCalled
  while (const dirent* p = readdir(proc)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + p->d_name;
    // Held open, the namespace stays the one its ids were read in, whatever the process does.
    const int ns_fd = open((base + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (ns_fd == -1 || fstat(ns_fd, &st) != 0) {
      if (errno != ENOENT && errno != ESRCH) ++unread;
      if (ns_fd != -1) close(ns_fd);
      continue;
    }
    const unsigned its = static_cast<unsigned>(st.st_ino);
    DIR* tasks = ns != 0 && its != ns ? nullptr : opendir((base + "/task").c_str());
    if (tasks == nullptr) {
      close(ns_fd);
      continue;
    }
    // cppcheck-suppress readdirCalled
    while (const dirent* t = readdir(tasks)) {
      if (t->d_name[0] < '1' || t->d_name[0] > '9') continue;
      const std::string task = base + "/task/" + t->d_name;
      FILE* f = std::fopen((task + "/syscall").c_str(), "r");
      if (f == nullptr) {
        if (errno != ENOENT && errno != ESRCH) ++unread;
        continue;
      }
      long nr = -1;
      unsigned long a[5] = {};
      const int got = std::fscanf(f, "%ld %lx %lx %lx %lx %lx", &nr, &a[0], &a[1], &a[2], &a[3], &a[4]);
      std::fclose(f);
      if (got != 6 || (nr != SYS_msgsnd && nr != SYS_msgrcv)) continue;
      Counters c;
      c.id = static_cast<int>(a[0]);
      auto at = looked.find({its, c.id});
      if (at == looked.end())
        at = looked.emplace(std::make_pair(its, c.id), look_up(c.id, ns_fd, its == own)).first;
      const Looked& l = at->second;
      if (l.known) c.key = l.key;
      if ((filter.by_id && filter.id != c.id) || (filter.by_key && (!l.known || filter.key != c.key)))
        continue;
      watch_event e = record(nr == SYS_msgsnd ? WATCH_MSGSND : WATCH_MSGRCV, c,
                             static_cast<unsigned>(std::strtoul(p->d_name, nullptr, 10)));
      e.found = l.known ? 1 : 0;
      e.ns = its;
      e.tid = static_cast<unsigned>(std::strtoul(t->d_name, nullptr, 10));
      e.size = a[2];
      e.rule = nr == SYS_msgrcv ? static_cast<long long>(a[3]) : 0;
      e.flags = static_cast<int>(nr == SYS_msgrcv ? a[4] : a[3]);
      if (struct stat owner{}; stat(task.c_str(), &owner) == 0) e.uid = owner.st_uid;
      Note n{false, nullptr, -1, NoteKind::kBlocked, {}};
      n.elsewhere = its != own;
      n.unknown = l.known ? nullptr : l.why.c_str();
      seen(context, e, n);
    }
    closedir(tasks);
    close(ns_fd);
  }
  closedir(proc);
  return unread;
}
