// The shadow of each traced queue; see shadow.h.
#include "watch/shadow.h"
#include "watch/shadow_why.h"

using namespace shadowing;

#include <errno.h>
#include <sodium.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

bool is_success(const watch_event& e) { return e.ret >= 0; }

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

// A send done before the copy of what stood, and so in it, gives its time to the one message it
// can be.
void Shadows::send_before_copy(Queue& q, const watch_event& e) {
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
    // Done before the copy, so in it.
    if (sent) {
      send_before_copy(q, e);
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
