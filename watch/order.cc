// The order of ipc_watch's traced records; see order.h.
#include "watch/order.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Whether what came of a call broken off is told: by the tracer for sends and receives only.
bool followed_after(const watch_event& e, CallKind k) {
  return (e.call == WATCH_MSGSND || e.call == WATCH_MSGRCV) && k == CallKind::kInterrupted;
}

}  // namespace

// The record is read where the holding copied it: its storage, an array of bytes, is suitably
// aligned for it, and the copy of its bytes made it.
const watch_event& Order::record_of(const Entry& x) {
  return *std::launder(reinterpret_cast<const watch_event*>(x.record.get()));
}

void Order::present(const watch_event& e, const Note& n, CallKind k) const {
  if (present_kind_ != nullptr) {
    present_kind_(context_, e, n, k);
  } else {
    present_(context_, e, n);
  }
}

void Order::take(const watch_event& e, const Note& n) { take(e, n, kind_of(e)); }

void Order::take(const watch_event& e, const Note& n, CallKind k) {
  if (!broken_off_.empty() && settle(e.tid, e)) flush({e.tid});
  // A record of what came of a call is no line of its own.
  if (e.call == WATCH_SIGNAL) return;
  const bool pending = n.wait.how == WaitHow::kPending;
  const bool undecided = followed_after(e, k);
  // Nothing held, the rate's common case: no look-up at all.
  if (pending || undecided || (!entries_.empty() && threads_.contains(e.tid))) {
    hold(e, n, k, pending);
    if (undecided) {
      const std::uint64_t seq = next_seq_ - 1;
      entries_.at(seq).undecided = true;
      broken_off_[e.tid] = seq;
    }
  } else {
    present(e, n, k);
  }
  if (!pending_.empty() && e.call == WATCH_MSGSND && e.ret == 0) {
    const auto q = pending_.find({e.ns, e.qid});
    if (q != pending_.end()) {
      std::vector<unsigned> tids;
      for (const std::uint64_t seq : std::vector<std::uint64_t>(q->second))
        if (retry(seq, false)) tids.push_back(entries_.at(seq).tid);
      flush(tids);
    }
  }
  if (entries_.size() > kMostHeld && !pending_.empty()) {
    // Every thread held has a pending receive first in its line: the oldest is let go.
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [id, seqs] : pending_) oldest = std::min(oldest, seqs.front());
    retry(oldest, true);
    flush({entries_.at(oldest).tid});
  } else if (entries_.size() > kMostHeld && !broken_off_.empty()) {
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [tid, seq] : broken_off_) oldest = std::min(oldest, seq);
    const unsigned tid = entries_.at(oldest).tid;
    unsettled(oldest, After::kTooMany);
    flush({tid});
  }
}

bool Order::settle(unsigned tid, const watch_event& e) {
  const auto b = broken_off_.find(tid);
  if (b == broken_off_.end()) return false;
  Entry& x = entries_.at(b->second);
  broken_off_.erase(b);
  x.undecided = false;
  // A record lost between the two may have told otherwise.
  if (e.lost_before != x.lost_before) {
    x.note.after = After::kLost;
    return true;
  }
  if (e.call != WATCH_SIGNAL || e.type == WATCH_AFTER_RESTARTED) {
    x.note.after = After::kRestarted;
  } else if (e.type == WATCH_AFTER_ENDED) {
    x.note.after = After::kEnded;
  } else {
    // The kernel's own rule: only ERESTARTNOINTR, and ERESTARTSYS under SA_RESTART, go back
    // into the call after a handler.
    const long long code = -record_of(x).ret;
    constexpr unsigned kSaRestart = 0x10000000;
    const bool again = code == 513 || (code == 512 && (e.mode & kSaRestart) != 0);
    x.note.after = again ? After::kHandlerRestarted : After::kEintr;
    x.note.signal = e.flags;
  }
  return true;
}

void Order::unsettled(std::uint64_t seq, After why) {
  Entry& x = entries_.at(seq);
  x.undecided = false;
  x.note.after = why;
  broken_off_.erase(x.tid);
}

void Order::hold(const watch_event& e, const Note& n, CallKind k, bool pending) {
  const std::size_t size = WATCH_EVENT_HEAD + std::min<std::size_t>(e.text_len, WATCH_TEXT_MAX);
  const std::uint64_t seq = next_seq_++;
  Entry& x = entries_[seq];
  x.record.reset(new unsigned char[size]);
  std::memcpy(x.record.get(), &e, size);
  x.note = n;
  x.kind = k;
  x.tid = e.tid;
  x.queue = {e.ns, e.qid};
  x.exit_ns = e.exit_ns;
  x.pending = pending;
  x.lost_before = e.lost_before;
  threads_[e.tid].push_back(seq);
  if (pending) pending_[x.queue].push_back(seq);
}

bool Order::retry(std::uint64_t seq, bool last) {
  Entry& x = entries_.at(seq);
  const Wait wait = shadows_->retry(record_of(x), last);
  if (wait.how == WaitHow::kPending) return false;
  x.note.wait = wait;
  x.pending = false;
  const auto q = pending_.find(x.queue);
  std::erase(q->second, seq);
  if (q->second.empty()) pending_.erase(q);
  return true;
}

void Order::flush(const std::vector<unsigned>& tids) {
  std::vector<std::uint64_t> ready;
  for (const unsigned tid : tids) {
    const auto t = threads_.find(tid);
    if (t == threads_.end()) continue;  // named twice, and flushed already
    std::deque<std::uint64_t>& line = t->second;
    while (!line.empty() && !entries_.at(line.front()).pending && !entries_.at(line.front()).undecided) {
      ready.push_back(line.front());
      line.pop_front();
    }
    if (line.empty()) threads_.erase(t);
  }
  // Between threads, the order they came in.
  std::sort(ready.begin(), ready.end());
  for (const std::uint64_t seq : ready) {
    const auto at = entries_.find(seq);
    present(record_of(at->second), at->second.note, at->second.kind);
    entries_.erase(at);
  }
}

void Order::expire(std::uint64_t now_ns) {
  if (pending_.empty()) return;
  std::vector<std::uint64_t> due;
  for (const auto& [id, seqs] : pending_)
    for (const std::uint64_t seq : seqs)
      if (entries_.at(seq).exit_ns + kHoldNs < now_ns) due.push_back(seq);
  // The shadow takes them in the order they came, as it took the rest.
  std::sort(due.begin(), due.end());
  std::vector<unsigned> tids;
  for (const std::uint64_t seq : due) {
    retry(seq, true);
    tids.push_back(entries_.at(seq).tid);
  }
  flush(tids);
}

void Order::release_all() {
  std::vector<std::uint64_t> due;
  for (const auto& [id, seqs] : pending_) due.insert(due.end(), seqs.begin(), seqs.end());
  std::sort(due.begin(), due.end());
  for (const std::uint64_t seq : due) retry(seq, true);
  std::vector<std::uint64_t> broken;
  for (const auto& [tid, seq] : broken_off_) broken.push_back(seq);
  for (const std::uint64_t seq : broken) unsettled(seq, After::kWatchEnded);
  std::vector<unsigned> tids;
  for (const auto& [tid, line] : threads_) tids.push_back(tid);
  flush(tids);
}
