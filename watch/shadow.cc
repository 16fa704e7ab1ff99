// The shadow of each traced queue; see shadow.h.
#include "watch/shadow.h"

#include <errno.h>
#include <sodium.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cstring>

namespace {

// A shadow longer than any queue this holds is one that went wrong: let go of it.
constexpr std::size_t kMostShadowed = std::size_t{1} << 22;
// An early receive or hand-off waits this long for its send's record, then is forgotten.
constexpr std::uint64_t kEarlyFor = 1000000000ULL;
constexpr std::size_t kMostEarly = 64;
// The bytes the shadow keeps of all its messages together; past it, a message keeps a digest.
constexpr std::size_t kMostKeptBytes = std::size_t{16} << 20;

const char kStoodBefore[] = "it stood on the queue before the watch began";
const char kNotCopied[] = "more stood on the queue at the start than could be copied";
const char kUnsure[] =
    "the watch lost track of this queue (records lost, or calls made while it started); sure again "
    "once the queue is seen empty";
const char kAlike[] = "messages of the same type and bytes stood there, sent at different times";
const char kSendUnseen[] = "its send was not seen (before the watch, or its record not yet read)";
const char kStarting[] = "taken while the watch was starting";
const char kAlikeUndelivered[] =
    "its bytes were not delivered, and messages it may have taken were sent at overlapping times";
const char kUnread[] = "its bytes could not be read, and so cannot tell it from another of its type and size";

bool is_success(const watch_event& e) { return e.ret >= 0; }

bool is_undelivered(const watch_event& e) { return e.call == WATCH_MSGRCV && e.ret == -EFAULT; }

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
  // The digests are keyed by the run, so that a stranger cannot make two texts alike to them; a
  // library that cannot start gives no key, and then nothing is ever let go to a digest.
  static const bool keyed = sodium_init() >= 0;
  if (keyed) randombytes_buf(key_, sizeof key_);
  keyed_ = keyed;
}

std::uint64_t Shadows::digest_of(const char* bytes, std::size_t n) const {
  static_assert(crypto_shorthash_BYTES == 8 && crypto_shorthash_KEYBYTES == sizeof key_);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes), n, key_);
  std::uint64_t d = 0;
  std::memcpy(&d, out, sizeof d);
  return d;
}

Shadows::Got Shadows::got_of(const watch_event& e, std::uint64_t size) {
  Got g;
  g.type = e.type;
  g.size = size;
  g.unread = (e.text_flags & WATCH_TEXT_UNREAD) != 0;
  g.n = g.unread ? 0 : std::min<std::size_t>(e.text_len, WATCH_TEXT_MAX);
  g.bytes = e.text;
  return g;
}

Shadows::Got Shadows::got_of(const Message& m) {
  Got g;
  g.type = m.type;
  g.size = m.size;
  g.unread = m.unread;
  g.bytes = m.bytes.data();
  g.n = m.bytes.size();
  g.digested = m.digested;
  g.digest = m.digest;
  return g;
}

Shadows::Message Shadows::message_of(const watch_event& e, std::uint64_t size) {
  Message m;
  const Got g = got_of(e, size);
  m.type = g.type;
  m.size = g.size;
  m.unread = g.unread;
  m.bytes.assign(g.bytes, g.n);
  m.sent_enter_ns = e.enter_ns;
  m.sent_exit_ns = e.exit_ns;
  m.sender_tid = e.tid;
  return m;
}

void Shadows::shadow(Queue& q, Message m) {
  if (kept_bytes_ + m.bytes.size() > kMostKeptBytes && keyed_) {
    m.digest = digest_of(m.bytes.data(), m.bytes.size());
    m.digested = true;
    std::string().swap(m.bytes);
  }
  kept_bytes_ += m.bytes.size();
  q.messages.push_back(std::move(m));
}

// Whether a message sent as `sent` is the one a receive got as `got`: its type, its size, and
// its bytes as far as both records hold them. A receive under MSG_NOERROR may have got it cut
// short, so only its type and a size no larger tell then. Bytes not read on either side cannot
// tell it apart: the caller says so.
bool Shadows::same(const Message& sent, const Got& got, int flags) const {
  if (sent.type != got.type) return false;
  if (got.size < sent.size && (flags & MSG_NOERROR) != 0) return true;
  if (sent.size != got.size) return false;
  if (sent.unread || got.unread) return true;
  if (!sent.digested && !got.digested)
    return sent.bytes.size() == got.n && std::memcmp(sent.bytes.data(), got.bytes, got.n) == 0;
  if (!got.digested) {
    got.digest = digest_of(got.bytes, got.n);
    got.digested = true;
  }
  const std::uint64_t d = sent.digested ? sent.digest : digest_of(sent.bytes.data(), sent.bytes.size());
  return d == got.digest;
}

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
  shadow(q, std::move(m));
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

void Shadows::forget(Queue& q) {
  for (const Message& m : q.messages) let_go(m);
  q.messages.clear();
}

bool Shadows::taken_early(const watch_event& e, const Message& m) {
  if (early_.empty()) return false;
  const auto found = early_.find({e.ns, e.qid});
  if (found == early_.end()) return false;
  std::vector<Early>& early = found->second;
  for (auto it = early.begin(); it != early.end(); ++it) {
    const bool taken = it->handoff ? it->sender_tid == e.tid && it->handoff_ns >= e.enter_ns &&
                                         it->handoff_ns <= e.exit_ns &&
                                         (it->undelivered || same(m, got_of(it->m), 0))
                                   : e.enter_ns <= it->exit_ns && same(m, got_of(it->m), 0);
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
  Message m = message_of(e, e.size);
  // A receive or hand-off that came first took this very message: it never stays.
  if (taken_early(e, m)) return;
  if (q.messages.size() >= kMostShadowed) {
    forget(q);
    q.unsure = true;
  }
  shadow(q, std::move(m));
}

std::deque<Shadows::Message>::iterator Shadows::by_rule(Queue& q, const watch_event& e) {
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
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it)
    if (eligible(it->type, e.rule, e.flags) && (e.rule >= 0 || it->type == lowest)) return it;
  return q.messages.end();
}

Wait Shadows::undelivered(Queue& q, const watch_event& e, bool may_wait) {
  // Its type and bytes never reached the record: the message is the one the kernel's rule takes,
  // and where the shadow cannot say which that is, nothing it holds can be trusted.
  const auto picked = by_rule(q, e);
  if (picked == q.messages.end()) {
    if (q.uncopied > 0) {
      --q.uncopied;
      return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kNotCopied};
    }
    if (may_wait && !q.unsure) return {WaitHow::kPending, 0, 0, nullptr};
    // Its send, when its record comes, is of a message already gone.
    const bool was_unsure = q.unsure;
    q.unsure = true;
    return {WaitHow::kUnknown, 0, 0, was_unsure ? kUnsure : kSendUnseen};
  }
  // Too long for the receive, it would have been refused and left, not taken.
  const bool fits = picked->size <= e.size || (e.flags & MSG_NOERROR) != 0;
  // Another it may have taken instead: sent while the one picked was being sent.
  bool doubt = false;
  for (auto it = std::next(picked); it != q.messages.end() && picked->sent_exit_ns != 0; ++it) {
    if (it->sent_enter_ns > picked->sent_exit_ns) break;
    if (eligible(it->type, e.rule, e.flags)) doubt = true;
  }
  const Message m = std::move(*picked);
  let_go(m);
  q.messages.erase(picked);
  if (!fits || doubt) q.unsure = true;
  if (q.unsure) return {WaitHow::kUnknown, 0, 0, doubt ? kAlikeUndelivered : kUnsure};
  if (m.sent_exit_ns == 0) return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kStoodBefore};
  if (q.uncopied > 0) return {WaitHow::kUnknown, 0, 0, kNotCopied};
  return {WaitHow::kByRule, since(e.exit_ns, m.sent_exit_ns), 0, nullptr};
}

Wait Shadows::receive(Queue& q, const watch_event& e, bool may_wait) {
  if (e.handoff_pid == 0 && is_undelivered(e)) return undelivered(q, e, may_wait);
  const Got got = got_of(e, is_undelivered(e) ? 0 : static_cast<std::uint64_t>(e.ret));
  if (e.handoff_pid != 0) {
    // Given by the sender in its call: the one send of that thread around the hand-off.
    const auto it = std::find_if(q.messages.begin(), q.messages.end(), [&](const Message& m) {
      return m.sender_tid == e.handoff_tid && m.sent_enter_ns <= e.handoff_ns &&
             e.handoff_ns <= m.sent_exit_ns;
    });
    if (it != q.messages.end()) {
      let_go(*it);
      q.messages.erase(it);
    } else {
      remember_early(e, {e.exit_ns, message_of(e, got.size), true, e.handoff_tid, e.handoff_ns, is_undelivered(e)});
    }
    return {WaitHow::kHandedOff, 0, 0, nullptr};
  }
  auto picked = by_rule(q, e);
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
    remember_early(e, {e.exit_ns, message_of(e, got.size), false, 0, 0});
    return {WaitHow::kUnknown, 0, 0, q.unsure ? kUnsure : kSendUnseen};
  }
  const Message m = std::move(*picked);
  let_go(m);
  q.messages.erase(picked);
  if (q.unsure) return {WaitHow::kUnknown, 0, 0, kUnsure};
  if (m.sent_exit_ns == 0) return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kStoodBefore};
  // Uncopied messages stand behind the copied ones and before any sent since.
  if (q.uncopied > 0) return {WaitHow::kUnknown, 0, 0, kNotCopied};
  if (doubt != nullptr) return {WaitHow::kUnknown, 0, 0, doubt};
  if (m.unread || got.unread) return {WaitHow::kUnknown, 0, 0, kUnread};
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
    forget(queues_[{e.ns, made.qid}]);
    queues_[{e.ns, made.qid}] = Queue{};
    early_.erase({e.ns, made.qid});
    return {};
  }
  if (e.call == WATCH_MSGCTL && e.flags == IPC_RMID && e.ret == 0) {
    if (const auto at = queues_.find(id); at != queues_.end()) forget(at->second);
    queues_.erase(id);
    early_.erase(id);
    return {};
  }
  const bool sent = e.call == WATCH_MSGSND && e.ret == 0;
  const bool taken = takes_message(e);
  if (!sent && !taken) return {};
  Queue& q = queue_of(e);
  const auto c = copied_.find(e.ns);
  const bool copied = c != copied_.end() && c->second;
  Wait w;
  if (copied && e.exit_ns < copy_begin_ns_) {
    // Done before the copy, so in it. A send gives its time to the one message it can be.
    if (sent) {
      const Got m = got_of(e, e.size);
      auto one = q.messages.end();
      std::size_t alike = 0;
      for (auto it = q.messages.begin(); it != q.messages.end(); ++it)
        if (it->sent_exit_ns == 0 && same(*it, m, 0) && alike++ == 0) one = it;
      if (alike == 1) {
        one->sent_enter_ns = e.enter_ns;
        one->sent_exit_ns = e.exit_ns;
        one->sender_tid = e.tid;
      }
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
    forget(q);
    q.uncopied = 0;
    q.unsure = false;
  }
  return w;
}
