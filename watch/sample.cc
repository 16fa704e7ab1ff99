// Sampling the queues of this namespace; see sample.h.
#include "watch/sample.h"

#include <sys/ipc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/number.h"
#include "common/util.h"
#include "watch/sample_look.h"

using namespace sampling;

namespace {

// The ends copied of a deep queue at a look, at the least and at the most: as many again as
// moved at the last look, so that what the next look finds gone from the head or new at the
// tail is within what it copied.
constexpr std::size_t kLeastHead = 16;
constexpr std::size_t kLeastTail = 4;
constexpr std::size_t kMostEnd = 2048;
// Tries at a look whose copies the queue moved under, before that queue waits for the next.
constexpr int kTries = 2;
// The pause between looks: 10 ms at the least, and never less than fourteen times what a look
// cost the processor, so that sampling takes a fifteenth of a core at the most, however deep the
// queues.
constexpr unsigned long long kLeastPauseNs = 10'000'000;
constexpr unsigned long long kMostPauseNs = 1'000'000'000;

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

// The account of what moved on queue `q` since its last look, told to `seen`; `head` and `tail`
// are the ends this look copied.
void tell_moves(Sampler* s, Queue* q, Snapshot now, std::size_t head, std::size_t tail, Seen seen,
                void* context) {
  Moves m;
  bool told = false;
  if (q->last.whole && now.whole) {
    m = moves_of_whole(q->last, now);
    told = true;
  } else {
    told = moves_of_ends(q->last, now, &m);
  }
  if (told) {
    show_moves(*q, now, m, seen, context);
    q->head_moved = m.taken.size();
    q->tail_moved = m.sent.size();
  } else {
    // More moved than the ends tell: said from the counters, and the ends copied wider.
    s->why =
        "the queue changed beyond what its first and last messages tell, counted from the kernel's "
        "counters only: it holds " +
        held(now.c) + ", at the last look " + held(q->last.c);
    seen(context, record(0, now.c, now.c.pid_send), {true, s->why.c_str(), -1, NoteKind::kUnseen, {}});
    q->head_moved = std::min(kMostEnd, 2 * head);
    q->tail_moved = std::min(kMostEnd, 2 * tail);
  }
  q->last = std::move(now);
}

// Looks at followed queue `c`, and keeps what it found in `next`. False where a copy failed
// otherwise than by the queue's going (errno set).
bool look_at(Sampler* s, const Counters& c, std::map<int, Queue>* next, Seen seen, void* context) {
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
  if (!known) q.last.c = c;
  if (q.unreadable) {
    if (known) counted(s, q.last.c, c, seen, context);
    q.last.c = c;
    next->emplace(c.id, std::move(q));
    return true;
  }
  const std::size_t head = std::min(2 * q.head_moved + kLeastHead, kMostEnd);
  const std::size_t tail = std::min(2 * q.tail_moved + kLeastTail, kMostEnd);
  Snapshot now;
  Look look = Look::kMoved;
  for (int tries = 0; tries < kTries && look == Look::kMoved; ++tries)
    look = take_snapshot(c, head, tail, &now);
  if (look == Look::kFailed && errno == EACCES) {
    q.unreadable = true;
    q.last.c = c;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%s: queue %d (key %s) may not be read here (%s): its messages cannot be copied, and "
                 "what passes on it is counted from the kernel's counters only\n",
                 program_name(), c.id, key_text(c.key).text, std::strerror(EACCES));
  } else if (look == Look::kFailed && (errno == EIDRM || errno == EINVAL)) {
    // Removed meanwhile: the next look tells it.
    if (!known) return true;
  } else if (look == Look::kFailed) {
    return false;
  } else if (look == Look::kTaken && !q.snapped) {
    q.last = std::move(now);
    q.snapped = true;
  } else if (look == Look::kTaken) {
    tell_moves(s, &q, std::move(now), head, tail, seen, context);
  }
  // Never still long enough to be copied at one moment (kMoved), it is compared at the next look.
  next->emplace(c.id, std::move(q));
  return true;
}

// The queues of the last look that this one did not find: removed between the two.
void say_gone(const std::map<int, Queue>& was, const std::map<int, Queue>& now, Seen seen, void* context) {
  for (const auto& [id, q] : was) {
    if (now.count(id) != 0) continue;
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
  for (const Counters& c : listed)
    if (followed(s->filter, c) && !look_at(s, c, &next, seen, context)) return false;
  if (!s->first) say_gone(s->queues, next, seen, context);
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
