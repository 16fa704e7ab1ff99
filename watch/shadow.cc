// The shadow of each traced queue; see shadow.h.
#include "watch/shadow.h"

#include <errno.h>
#include <sodium.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// An early receive or hand-off waits this long for its send's record, then is forgotten; so many
// of them are kept a queue, and of all queues.
constexpr std::uint64_t kEarlyFor = 1000000000ULL;
constexpr std::size_t kMostEarly = 64;
constexpr std::size_t kMostEarlyHeld = 4096;
// A hand-off's send is among the last sent to its queue: so many are looked through for it.
constexpr std::size_t kHandoffLook = 256;

const char kStoodBefore[] = "it stood on the queue before the watch began";
const char kNotCopied[] = "more stood on the queue at the start than could be copied";
const char kUnsure[] =
    "the watch lost track of this queue (records lost, or calls made while it started); sure again "
    "once the queue is seen empty";
const char kLetGo[] =
    "the watch let go of its shadow of this queue to stay within its bound over all queues (those "
    "idle longest go first); sure again once the queue is seen empty";
const char kApart[] =
    "the kernel's count of this queue's messages differs from the calls the watch saw (calls at once, "
    "or calls it could not see); sure again once the queue is seen empty";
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

// The largest type a negative rule takes; the kernel's negation of the least long wraps to it.
long long most_of(long long rule) { return rule == LLONG_MIN ? LLONG_MIN : -rule; }

// Whether the kernel's rule for a receive asking `rule` under `flags` takes a message of type `t`
// at all: any for 0, that type, any other under MSG_EXCEPT, or one at most -rule.
bool eligible(long long t, long long rule, int flags) {
  if (rule == 0) return true;
  if (rule < 0) return t <= most_of(rule);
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

void Shadows::shadow(Queue& q, Message m) {
  if (kept_bytes_ + m.bytes.size() > most_kept_bytes_ && keyed_) {
    m.digest = digest_of(m.bytes.data(), m.bytes.size());
    m.digested = true;
    std::string().swap(m.bytes);
  }
  kept_bytes_ += m.bytes.size();
  ++held_;
  const Seq seq = q.next++;
  std::set<Seq>& of_type = q.by_type[m.type];
  if (of_type.empty()) q.oldest.emplace(seq, m.type);
  of_type.insert(of_type.end(), seq);
  std::set<Seq>& of_shape = q.by_shape[{m.type, m.size}];
  of_shape.insert(of_shape.end(), seq);
  q.messages.emplace_hint(q.messages.end(), seq, std::move(m));
}

Shadows::Message Shadows::take(Queue& q, std::map<Seq, Message>::iterator at) {
  const Seq seq = at->first;
  Message m = std::move(at->second);
  q.messages.erase(at);
  const auto t = q.by_type.find(m.type);
  if (*t->second.begin() == seq) {
    q.oldest.erase({seq, m.type});
    t->second.erase(t->second.begin());
    if (!t->second.empty()) q.oldest.emplace(*t->second.begin(), m.type);
  } else {
    t->second.erase(seq);
  }
  if (t->second.empty()) q.by_type.erase(t);
  const auto s = q.by_shape.find({m.type, m.size});
  s->second.erase(seq);
  if (s->second.empty()) q.by_shape.erase(s);
  kept_bytes_ -= m.bytes.size();
  --held_;
  if (m.maybe_gone) --q.gone;
  return m;
}

void Shadows::forget(Queue& q) {
  for (const auto& [seq, m] : q.messages) kept_bytes_ -= m.bytes.size();
  held_ -= q.messages.size();
  q.messages.clear();
  q.maybe_gone.clear();
  q.gone = 0;
  q.by_type.clear();
  q.oldest.clear();
  q.by_shape.clear();
}

Shadows::Queue& Shadows::make_queue(const Id& id, const char* unsure) {
  drop_queue(id);
  Queue& q = queues_[id];
  q.unsure = unsure;
  idle_.push_front(id);
  q.idle = idle_.begin();
  ++held_;
  return q;
}

void Shadows::drop_queue(const Id& id) {
  const auto at = queues_.find(id);
  if (at != queues_.end()) {
    forget(at->second);
    idle_.erase(at->second.idle);
    --held_;
    queues_.erase(at);
  }
  if (const auto e = early_.find(id); e != early_.end()) {
    early_held_ -= e->second.size();
    early_.erase(e);
  }
}

// Past its bound, the shadow lets go of the queues idle longest, whole: each is unsure when next
// seen, until seen empty.
void Shadows::bound() {
  while (held_ > most_messages_ && !idle_.empty()) {
    const Id id = idle_.back();
    let_go_.insert(id.first);
    drop_queue(id);
  }
}

Shadows::Queue& Shadows::queue_of(const watch_event& e) {
  const Id id{e.ns, e.qid};
  const auto at = queues_.find(id);
  if (at != queues_.end()) {
    idle_.splice(idle_.begin(), idle_, at->second.idle);
    return at->second;
  }
  // A queue that was not in the copy of a namespace that was copied was made since; in
  // another, or where the shadow let go of queues, what stood there is not known.
  const auto c = copied_.find(e.ns);
  const char* unsure = nullptr;
  if (let_go_.count(e.ns) != 0) {
    unsure = kLetGo;
  } else if (c == copied_.end() || !c->second) {
    unsure = kUnsure;
  }
  return make_queue(id, unsure);
}

void Shadows::standing(const watch_event& copy) {
  Queue& q = queue_of(copy);
  Message m = message_of(copy, static_cast<std::uint64_t>(copy.ret));
  m.sent_enter_ns = m.sent_exit_ns = 0;
  m.sender_tid = 0;
  shadow(q, std::move(m));
  bound();
}

void Shadows::standing_more(unsigned ns, int qid, std::size_t more) {
  watch_event e{};
  e.ns = ns;
  e.qid = qid;
  queue_of(e).uncopied += more;
  bound();
}

void Shadows::lost() {
  for (auto& [id, q] : queues_) q.unsure = kUnsure;
  early_.clear();
  early_held_ = 0;
}

bool Shadows::taken_early(const watch_event& e, const Message& m) {
  if (early_.empty()) return false;
  const auto found = early_.find({e.ns, e.qid});
  if (found == early_.end()) return false;
  std::vector<Early>& early = found->second;
  for (auto it = early.begin(); it != early.end(); ++it) {
    const bool taken = it->handoff
                           ? it->sender_tid == e.tid && it->handoff_ns >= e.enter_ns &&
                                 it->handoff_ns <= e.exit_ns && (it->undelivered || same(m, got_of(it->m), 0))
                           : e.enter_ns <= it->exit_ns && same(m, got_of(it->m), 0);
    if (taken) {
      early.erase(it);
      --early_held_;
      if (early.empty()) early_.erase(found);
      return true;
    }
  }
  return false;
}

void Shadows::remember_early(Queue& q, const watch_event& e, const Early& x) {
  std::vector<Early>& early = early_[{e.ns, e.qid}];
  early_held_ -= std::erase_if(early, [&](const Early& old) { return old.exit_ns + kEarlyFor < e.exit_ns; });
  if (early.size() < kMostEarly && early_held_ < kMostEarlyHeld) {
    early.push_back(x);
    ++early_held_;
    return;
  }
  // Its send, when its record comes, would stay in the shadow though taken.
  if (early.empty()) early_.erase({e.ns, e.qid});
  if (q.unsure == nullptr) q.unsure = kUnsure;
}

void Shadows::send(Queue& q, const watch_event& e) {
  Message m = message_of(e, e.size);
  // A receive or hand-off that came first took this very message: it never stays.
  if (taken_early(e, m)) return;
  shadow(q, std::move(m));
  if (e.qnum < q.messages.size() + q.uncopied) {
    q.messages.rbegin()->second.maybe_gone = true;
    ++q.gone;
    q.maybe_gone.emplace_back(q.next - 1, e.exit_ns);
  }
}

std::map<Shadows::Seq, Shadows::Message>::iterator Shadows::by_rule(Queue& q, const watch_event& e) {
  // The kernel takes the first message its rule allows; for a negative rule, the first of the
  // lowest type allowed.
  if (q.messages.empty() || e.rule == 0) return q.messages.begin();
  if (e.rule < 0) {
    const auto lowest = q.by_type.begin();
    return lowest->first <= most_of(e.rule) ? q.messages.find(*lowest->second.begin()) : q.messages.end();
  }
  if ((e.flags & MSG_EXCEPT) == 0) {
    const auto of = q.by_type.find(e.rule);
    return of == q.by_type.end() ? q.messages.end() : q.messages.find(*of->second.begin());
  }
  for (const auto& [seq, type] : q.oldest)
    if (type != e.rule) return q.messages.find(seq);
  return q.messages.end();
}

// The oldest message `got` can be, among those of its type and size (and, cut short under
// MSG_NOERROR, of its type and any larger size); `alike`: more than one can.
std::map<Shadows::Seq, Shadows::Message>::iterator Shadows::by_bytes(Queue& q, const Got& got, int flags,
                                                                     bool* alike) {
  std::size_t found = 0;
  Seq first = 0;
  const auto note = [&](Seq seq) {
    if (found++ == 0 || seq < first) first = seq;
  };
  if (const auto exact = q.by_shape.find({got.type, got.size}); exact != q.by_shape.end()) {
    for (const Seq seq : exact->second) {
      if (!same(q.messages.find(seq)->second, got, flags)) continue;
      note(seq);
      if (found > 1) break;
    }
  }
  if ((flags & MSG_NOERROR) != 0) {
    for (auto s = q.by_shape.upper_bound({got.type, got.size});
         s != q.by_shape.end() && s->first.first == got.type; ++s) {
      note(*s->second.begin());
      found += s->second.size() - 1;
    }
  }
  *alike = found > 1;
  return found == 0 ? q.messages.end() : q.messages.find(first);
}

// Whether a message `got` can be as well as the one picked stood before it: sent while that one
// was being sent, so that the records' order cannot tell which stood first.
bool Shadows::alike_before(Queue& q, Seq picked, const Got& got, int flags) {
  const std::uint64_t picked_exit = q.messages.find(picked)->second.sent_exit_ns;
  const auto overlapping = [&](const std::set<Seq>& seqs, bool by_type_only) {
    for (auto it = seqs.upper_bound(picked); it != seqs.end(); ++it) {
      const Message& m = q.messages.find(*it)->second;
      if (m.sent_enter_ns > picked_exit) return false;
      if (by_type_only || same(m, got, flags)) return true;
    }
    return false;
  };
  if (const auto exact = q.by_shape.find({got.type, got.size});
      exact != q.by_shape.end() && overlapping(exact->second, false))
    return true;
  if ((flags & MSG_NOERROR) == 0) return false;
  for (auto s = q.by_shape.upper_bound({got.type, got.size});
       s != q.by_shape.end() && s->first.first == got.type; ++s)
    if (overlapping(s->second, true)) return true;
  return false;
}

// The send of the thread that handed a message off, around the hand-off: among the last sent.
std::map<Shadows::Seq, Shadows::Message>::iterator Shadows::handed_off(Queue& q, const watch_event& e,
                                                                       bool* looked_everywhere) {
  std::size_t looked = 0;
  for (auto it = q.messages.end(); it != q.messages.begin() && looked < kHandoffLook; ++looked) {
    --it;
    const Message& m = it->second;
    if (m.sender_tid == e.handoff_tid && m.sent_enter_ns <= e.handoff_ns && e.handoff_ns <= m.sent_exit_ns)
      return it;
  }
  *looked_everywhere = looked == q.messages.size();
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
    if (may_wait && q.unsure == nullptr) return {WaitHow::kPending, 0, 0, nullptr};
    // Its send, when its record comes, is of a message already gone.
    const char* why = q.unsure != nullptr ? q.unsure : kSendUnseen;
    if (q.unsure == nullptr) q.unsure = kUnsure;
    return {WaitHow::kUnknown, 0, 0, why};
  }
  // Too long for the receive, it would have been refused and left, not taken.
  const bool fits = picked->second.size <= e.size || (e.flags & MSG_NOERROR) != 0;
  // Another it may have taken instead: sent while the one picked was being sent.
  bool doubt = false;
  const std::uint64_t picked_exit = picked->second.sent_exit_ns;
  for (auto it = std::next(picked); it != q.messages.end() && picked_exit != 0 && !doubt; ++it) {
    if (it->second.sent_enter_ns > picked_exit) break;
    doubt = eligible(it->second.type, e.rule, e.flags);
  }
  const Message m = take(q, picked);
  if ((!fits || doubt) && q.unsure == nullptr) q.unsure = doubt ? kAlikeUndelivered : kUnsure;
  if (q.unsure != nullptr) return {WaitHow::kUnknown, 0, 0, q.unsure};
  if (m.sent_exit_ns == 0) return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kStoodBefore};
  if (q.uncopied > 0) return {WaitHow::kUnknown, 0, 0, kNotCopied};
  return {WaitHow::kByRule, since(e.exit_ns, m.sent_exit_ns), 0, nullptr};
}

Wait Shadows::receive(Queue& q, const watch_event& e, bool may_wait) {
  if (e.handoff_pid == 0 && is_undelivered(e)) return undelivered(q, e, may_wait);
  const Got got = got_of(e, is_undelivered(e) ? 0 : static_cast<std::uint64_t>(e.ret));
  if (e.handoff_pid != 0) {
    // Given by the sender in its call: the one send of that thread around the hand-off.
    bool everywhere = false;
    const auto it = handed_off(q, e, &everywhere);
    if (it != q.messages.end()) {
      take(q, it);
    } else if (everywhere) {
      remember_early(
          q, e, {e.exit_ns, message_of(e, got.size), true, e.handoff_tid, e.handoff_ns, is_undelivered(e)});
    } else if (q.unsure == nullptr) {
      // Its send may be further back than the shadow looks, and stays there though taken.
      q.unsure = kUnsure;
    }
    return {WaitHow::kHandedOff, 0, 0, nullptr};
  }
  auto picked = by_rule(q, e);
  const char* doubt = nullptr;
  WaitHow how = WaitHow::kByRule;
  if (picked == q.messages.end() || !same(picked->second, got, e.flags)) {
    // The sends' order was not what the records' order says, or a receive raced this one:
    // the message is the one of those bytes, if only one has them.
    how = WaitHow::kByBytes;
    bool alike = false;
    picked = by_bytes(q, got, e.flags, &alike);
    if (alike) doubt = kAlike;
  } else if (picked->second.sent_exit_ns != 0 && alike_before(q, picked->first, got, e.flags)) {
    // The one picked is sure unless another just like it may have stood before it.
    doubt = kAlike;
  }
  if (picked == q.messages.end()) {
    if (q.uncopied > 0) {
      --q.uncopied;
      return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kNotCopied};
    }
    if (may_wait && q.unsure == nullptr) return {WaitHow::kPending, 0, 0, nullptr};
    const char* why = q.unsure != nullptr ? q.unsure : kSendUnseen;
    remember_early(q, e, {e.exit_ns, message_of(e, got.size), false, 0, 0, false});
    return {WaitHow::kUnknown, 0, 0, why};
  }
  const Message m = take(q, picked);
  if (q.unsure != nullptr) return {WaitHow::kUnknown, 0, 0, q.unsure};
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
    make_queue({e.ns, static_cast<int>(e.ret)}, nullptr);
    bound();
    return {};
  }
  if (e.call == WATCH_MSGCTL && e.flags == IPC_RMID && e.ret == 0) {
    drop_queue(id);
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
      Message* one = nullptr;
      std::size_t alike = 0;
      if (const auto s = q.by_shape.find({m.type, m.size}); s != q.by_shape.end()) {
        for (const Seq seq : s->second) {
          Message& standing = q.messages.find(seq)->second;
          if (standing.sent_exit_ns == 0 && same(standing, m, 0) && alike++ == 0) one = &standing;
          if (alike > 1) break;
        }
      }
      if (alike == 1) {
        one->sent_enter_ns = e.enter_ns;
        one->sent_exit_ns = e.exit_ns;
        one->sender_tid = e.tid;
      }
    } else {
      w = {WaitHow::kUnknown, 0, 0, kStarting};
    }
  } else {
    // In the copy or not: not known.
    if (copied && e.enter_ns <= copy_end_ns_ && q.unsure == nullptr) q.unsure = kUnsure;
    if (sent) {
      send(q, e);
    } else {
      w = receive(q, e, true);
    }
  }
  // A receive held for its send changes the shadow later, when it is tried again; a call before
  // the copy is in it, its count older than the copy's.
  const bool comparable = w.how != WaitHow::kPending && !(copied && e.exit_ns < copy_begin_ns_);
  const Count count = comparable ? counted(q, e) : Count::kAgrees;
  if (count != Count::kAgrees && (w.how == WaitHow::kByRule || w.how == WaitHow::kByBytes))
    w = {WaitHow::kUnknown, 0, 0, kApart};
  w.unseen_calls = count == Count::kUnseen;
  // Seen empty: whatever the shadow held is gone, and what comes next is known again.
  if (e.qnum == 0 && (q.unsure != nullptr || q.uncopied > 0)) {
    forget(q);
    q.uncopied = 0;
    q.unsure = nullptr;
    q.apart_calls = 0;
    q.unseen_found = false;
  }
  bound();
  return w;
}

// How the kernel's count just after call `e` stands to what the shadow holds. Apart for less than
// the hold is a call in flight (taken or sent, its record not yet read: the count is read without
// the queue's lock, and a thread stopped before it makes its record may be stopped for long);
// apart for longer, at three calls in a row at least, the queue is unsure; at more calls still,
// calls were made that the watch did not see.
Shadows::Count Shadows::counted(Queue& q, const watch_event& e) {
  // Only a shadow that was whole, or went apart from the kernel's count alone, can be compared.
  if (q.unsure != nullptr && q.unsure != kApart) return Count::kAgrees;
  // Past the hold, a receive that took it would have had its record read.
  while (!q.maybe_gone.empty() && q.maybe_gone.front().second + kUnseenAfterNs < e.exit_ns) {
    if (const auto m = q.messages.find(q.maybe_gone.front().first);
        m != q.messages.end() && m->second.maybe_gone) {
      m->second.maybe_gone = false;
      --q.gone;
    }
    q.maybe_gone.pop_front();
  }
  if (q.gone == 0) q.maybe_gone.clear();
  const std::uint64_t most = q.messages.size() + q.uncopied;
  if (e.qnum <= most && e.qnum + q.gone >= most) {
    q.apart_calls = 0;
    return Count::kAgrees;
  }
  if (q.apart_calls++ == 0) q.apart_since_ns = e.exit_ns;
  if (q.apart_calls < kApartCalls || e.exit_ns < q.apart_since_ns + kUnseenAfterNs) return Count::kAgrees;
  if (q.unsure == nullptr) q.unsure = kApart;
  if (q.unseen_found || q.apart_calls <= kUnseenAfterCalls) return Count::kApart;
  q.unseen_found = true;
  ++unseen_calls_;
  return Count::kUnseen;
}
