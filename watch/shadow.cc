// The shadow of each traced queue; see shadow.h.
#include "watch/shadow.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kMsgCopy = 040000;
// A shadow longer than any queue this holds is one that went wrong: let go of it.
constexpr std::size_t kMostShadowed = std::size_t{1} << 22;
// An early receive or hand-off waits this long for its send's record, then is forgotten.
constexpr std::uint64_t kEarlyFor = 1000000000ULL;
constexpr std::size_t kMostEarly = 64;

const char kStoodBefore[] = "it stood on the queue before the watch began";
const char kNotCopied[] = "more stood on the queue at the start than could be copied";
const char kUnsure[] =
    "the watch lost track of this queue (records lost, or calls made while it started); sure again "
    "once the queue is seen empty";
const char kAlike[] = "messages of the same type and bytes stood there, sent at different times";
const char kSendUnseen[] = "its send was not seen (before the watch, or its record not yet read)";
const char kStarting[] = "taken while the watch was starting";

bool is_success(const watch_event& e) { return e.ret >= 0; }

// The time from `from` to `to`, none if `to` is not later.
std::uint64_t since(std::uint64_t to, std::uint64_t from) { return to > from ? to - from : 0; }

// Whether the kernel's rule for a receive asking `rule` under `flags` takes a message of type `t`
// at all: any for 0, that type, any other under MSG_EXCEPT, or one at most -rule.
bool eligible(long long t, long long rule, int flags) {
  if (rule == 0) return true;
  if (rule < 0) return t <= -rule;
  return (flags & MSG_EXCEPT) != 0 ? t != rule : t == rule;
}

}  // namespace

void Shadows::start(unsigned ns, bool copied, std::uint64_t watch_begin_ns, std::uint64_t copy_begin_ns) {
  copied_[ns] = copied;
  watch_begin_ns_ = watch_begin_ns;
  copy_begin_ns_ = copy_begin_ns;
  copy_end_ns_ = UINT64_MAX;
  // The digests of texts are keyed by the run: a stranger cannot make two texts alike to it.
  if (getrandom(&seed_, sizeof seed_, GRND_NONBLOCK) != sizeof seed_)
    seed_ = copy_begin_ns ^ 0x9e3779b97f4a7c15ULL;
}

Shadows::Message Shadows::message_of(const watch_event& e, std::uint64_t size) const {
  Message m;
  m.type = e.type;
  m.size = size;
  const std::size_t n = e.text_len <= WATCH_TEXT_MAX ? e.text_len : WATCH_TEXT_MAX;
  std::uint64_t h = seed_ ^ (n * 0xff51afd7ed558ccdULL);
  for (std::size_t at = 0; at < n; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, e.text + at, std::min<std::size_t>(8, n - at));
    h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 32;
  m.digest = h;
  m.sent_enter_ns = e.enter_ns;
  m.sent_exit_ns = e.exit_ns;
  m.sender_tid = e.tid;
  return m;
}

namespace {

// Whether a message sent as `sent` is the one a receive got as `got`: its type, its size, and
// its bytes as far as both records hold them. A receive under MSG_NOERROR may have got it cut
// short, so only its type and a size no larger tell then.
bool same(const auto& sent, const auto& got, int flags) {
  if (sent.type != got.type) return false;
  if (got.size < sent.size && (flags & MSG_NOERROR) != 0) return true;
  return sent.size == got.size && sent.digest == got.digest;
}

}  // namespace

Shadows::Queue& Shadows::queue_of(const watch_event& e) {
  const Id id{e.ns, e.qid};
  auto at = queues_.find(id);
  if (at == queues_.end()) {
    Queue q;
    // A queue that was not in the copy of a namespace that was copied was made since; in
    // another, what stood there is not known.
    const auto c = copied_.find(e.ns);
    q.unsure = c == copied_.end() || !c->second;
    at = queues_.emplace(id, std::move(q)).first;
  }
  return at->second;
}

void Shadows::standing(const watch_event& copy) {
  Queue& q = queue_of(copy);
  Message m = message_of(copy, static_cast<std::uint64_t>(copy.ret));
  m.sent_enter_ns = m.sent_exit_ns = 0;
  m.sender_tid = 0;
  q.messages.push_back(m);
}

void Shadows::standing_more(unsigned ns, int qid, std::size_t more) {
  watch_event e{};
  e.ns = ns;
  e.qid = qid;
  queue_of(e).uncopied += more;
}

void Shadows::lost() {
  for (auto& [id, q] : queues_) q.unsure = true;
  early_.clear();
}

bool Shadows::taken_early(const watch_event& e, const Message& m) {
  if (early_.empty()) return false;
  const auto found = early_.find({e.ns, e.qid});
  if (found == early_.end()) return false;
  std::vector<Early>& early = found->second;
  for (auto it = early.begin(); it != early.end(); ++it) {
    const bool taken = it->handoff ? it->sender_tid == e.tid && it->handoff_ns >= e.enter_ns &&
                                         it->handoff_ns <= e.exit_ns && same(m, it->m, 0)
                                   : e.enter_ns <= it->exit_ns && same(m, it->m, 0);
    if (taken) {
      early.erase(it);
      if (early.empty()) early_.erase(found);
      return true;
    }
  }
  return false;
}

void Shadows::remember_early(const watch_event& e, const Early& x) {
  std::vector<Early>& early = early_[{e.ns, e.qid}];
  std::erase_if(early, [&](const Early& old) { return old.exit_ns + kEarlyFor < e.exit_ns; });
  if (early.size() < kMostEarly) early.push_back(x);
}

void Shadows::send(Queue& q, const watch_event& e) {
  const Message m = message_of(e, e.size);
  // A receive or hand-off that came first took this very message: it never stays.
  if (taken_early(e, m)) return;
  if (q.messages.size() >= kMostShadowed) {
    q.messages.clear();
    q.unsure = true;
  }
  q.messages.push_back(m);
}

Wait Shadows::receive(Queue& q, const watch_event& e, bool may_wait) {
  const Message got = message_of(e, static_cast<std::uint64_t>(e.ret));
  if (e.handoff_pid != 0) {
    // Given by the sender in its call: the one send of that thread around the hand-off.
    const auto it = std::find_if(q.messages.begin(), q.messages.end(), [&](const Message& m) {
      return m.sender_tid == e.handoff_tid && m.sent_enter_ns <= e.handoff_ns &&
             e.handoff_ns <= m.sent_exit_ns;
    });
    if (it != q.messages.end()) {
      q.messages.erase(it);
    } else {
      remember_early(e, {e.exit_ns, got, true, e.handoff_tid, e.handoff_ns});
    }
    return {WaitHow::kHandedOff, 0, 0, nullptr};
  }
  // The kernel takes the first message its rule allows; for a negative rule, the first of the
  // lowest type allowed.
  long long lowest = 0;
  bool any = false;
  for (std::size_t i = 0; e.rule < 0 && i < q.messages.size(); ++i) {
    const Message& m = q.messages[i];
    if (eligible(m.type, e.rule, e.flags) && (!any || m.type < lowest)) {
      lowest = m.type;
      any = true;
    }
  }
  auto picked = q.messages.end();
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    if (eligible(it->type, e.rule, e.flags) && (e.rule >= 0 || it->type == lowest)) {
      picked = it;
      break;
    }
  }
  const char* doubt = nullptr;
  WaitHow how = WaitHow::kByRule;
  if (picked == q.messages.end() || !same(*picked, got, e.flags)) {
    // The sends' order was not what the records' order says, or a receive raced this one:
    // the message is the one of those bytes, if only one has them.
    how = WaitHow::kByBytes;
    picked = q.messages.end();
    std::size_t alike = 0;
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
      if (!same(*it, got, e.flags)) continue;
      if (alike++ == 0) picked = it;
    }
    if (alike > 1) doubt = kAlike;
  } else {
    // The one picked is sure unless another just like it may have stood before it: sent while
    // it was being sent.
    for (auto it = std::next(picked); it != q.messages.end(); ++it) {
      if (it->sent_enter_ns > picked->sent_exit_ns && picked->sent_exit_ns != 0) break;
      if (same(*it, got, e.flags) && eligible(it->type, e.rule, e.flags)) {
        doubt = kAlike;
        break;
      }
    }
  }
  if (picked == q.messages.end()) {
    if (q.uncopied > 0) {
      --q.uncopied;
      return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kNotCopied};
    }
    if (may_wait && !q.unsure) return {WaitHow::kPending, 0, 0, nullptr};
    remember_early(e, {e.exit_ns, got, false, 0, 0});
    return {WaitHow::kUnknown, 0, 0, q.unsure ? kUnsure : kSendUnseen};
  }
  const Message m = *picked;
  q.messages.erase(picked);
  if (q.unsure) return {WaitHow::kUnknown, 0, 0, kUnsure};
  if (m.sent_exit_ns == 0) return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kStoodBefore};
  // Uncopied messages stand behind the copied ones and before any sent since.
  if (q.uncopied > 0) return {WaitHow::kUnknown, 0, 0, kNotCopied};
  if (doubt != nullptr) return {WaitHow::kUnknown, 0, 0, doubt};
  return {how, since(e.exit_ns, m.sent_exit_ns), 0, nullptr};
}

Wait Shadows::retry(const watch_event& held, bool last) {
  const auto at = queues_.find({held.ns, held.qid});
  if (at == queues_.end()) return {WaitHow::kUnknown, 0, 0, kSendUnseen};  // removed meanwhile
  return receive(at->second, held, !last);
}

Wait Shadows::observe(const watch_event& e) {
  const Id id{e.ns, e.qid};
  if (e.call == WATCH_MSGGET && e.created && is_success(e)) {
    watch_event made = e;
    made.qid = static_cast<int>(e.ret);
    queues_[{e.ns, made.qid}] = Queue{};
    early_.erase({e.ns, made.qid});
    return {};
  }
  if (e.call == WATCH_MSGCTL && e.flags == IPC_RMID && e.ret == 0) {
    queues_.erase(id);
    early_.erase(id);
    return {};
  }
  const bool sent = e.call == WATCH_MSGSND && e.ret == 0;
  const bool taken = e.call == WATCH_MSGRCV && is_success(e) && (e.flags & kMsgCopy) == 0;
  if (!sent && !taken) return {};
  Queue& q = queue_of(e);
  const auto c = copied_.find(e.ns);
  const bool copied = c != copied_.end() && c->second;
  Wait w;
  if (copied && e.exit_ns < copy_begin_ns_) {
    // Done before the copy, so in it. A send gives its time to the one message it can be.
    if (sent) {
      const Message m = message_of(e, e.size);
      auto one = q.messages.end();
      std::size_t alike = 0;
      for (auto it = q.messages.begin(); it != q.messages.end(); ++it)
        if (it->sent_exit_ns == 0 && same(*it, m, 0) && alike++ == 0) one = it;
      if (alike == 1) *one = m;
    } else {
      w = {WaitHow::kUnknown, 0, 0, kStarting};
    }
  } else {
    if (copied && e.enter_ns <= copy_end_ns_) q.unsure = true;  // in the copy or not: not known
    if (sent) {
      send(q, e);
    } else {
      w = receive(q, e, true);
    }
  }
  // Seen empty: whatever the shadow held is gone, and what comes next is known again.
  if (e.qnum == 0 && (q.unsure || q.uncopied > 0)) {
    q.messages.clear();
    q.uncopied = 0;
    q.unsure = false;
  }
  return w;
}
