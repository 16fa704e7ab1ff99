// What ipc_watch does with each record; see watcher.h.
#include "watch/watcher.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

bool Watcher::wanted(const watch_event& e, const Note& n, CallKind k) const {
  if (e.call != 0 && object_kind_of(e) != o_.kind) return false;
  if (k == CallKind::kNone && n.kind == NoteKind::kCall) return false;
  if (o_.quiet_polls && k == CallKind::kPoll) return false;
  if (o_.errors_only && k != CallKind::kRefused && k != CallKind::kUndelivered && k != CallKind::kInterrupted)
    return false;
  const int id = e.call == WATCH_SHMDT ? n.segment : e.qid;
  if (o_.object.by_id && id != o_.object.id) return false;
  if (o_.object.by_key && (!e.found || e.key != o_.object.key)) return false;
  if (o_.has_type && e.type != o_.type && !(e.call == WATCH_MSGRCV && e.rule == o_.type)) return false;
  if (o_.pid != -1 && !made_by(e, o_.pid)) return false;
  if (o_.program != nullptr && std::strncmp(e.comm, o_.program, sizeof e.comm) != 0) return false;
  return true;
}

void Watcher::flush() {
  if (output_failed_) return;
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) {
    output_failed_ = true;
    output_errno_ = errno;
  }
}

// Standard output holds what is shown until the batch is done.
void Watcher::put(const watch_event& e, const Note& n, CallKind k) {
  printer_.event(e, n, k);
  if (std::ferror(stdout)) {
    output_failed_ = true;
    output_errno_ = errno;
    return;
  }
  if (++shown_ == o_.count) {
    done_ = true;
    flush();
  }
}

// Shows an event the filters let through, or counts it for the summary.
void Watcher::present(const watch_event& e, const Note& n, CallKind k) {
  if (stopped() || !wanted(e, n, k)) return;
  if (o_.summary) {
    summary_.add(e, n.wait);
    if (++shown_ == o_.count) done_ = true;
    return;
  }
  put(e, n, k);
}

// Calls the watch did not see, found by the kernel's count of a queue's messages: a line of its
// own, after the call that found them, naming the queue; its waits are unknown until seen empty.
watch_event& Watcher::made_from(const watch_event& e) {
  if (made_ == nullptr) made_ = std::make_unique<watch_event>();
  std::memcpy(made_.get(), &e, WATCH_EVENT_HEAD);
  made_->text_len = 0;
  return *made_;
}

void Watcher::say_unseen(const watch_event& e) {
  watch_event& found = made_from(e);
  found.call = 0;
  found.pid = found.tid = found.ns_pid = found.ns_tid = 0;
  found.uid = static_cast<__u32>(-1);
  found.handoff_pid = found.handoff_tid = 0;
  std::memset(found.comm, 0, sizeof found.comm);
  Note n;
  n.kind = NoteKind::kUnseen;
  n.inferred =
      "the kernel's count of this queue's messages stayed apart from the calls the watch saw: "
      "calls it did not see (a 32-bit program's, or begun before the watch)";
  present(found, n, CallKind::kNone);
}

void Watcher::traced(const watch_event& e) {
  if (stopped()) return;
  // A record made after a loss: what stands may have changed unseen.
  if (e.lost_before != lost_seen_) {
    lost_seen_ = e.lost_before;
    shadows_.lost();
  }
  Note n;
  n.wait = shadows_.observe(e);
  pass(e, n, kind_of(e), true);
}

void Watcher::seen(const watch_event& e, const Note& n) {
  if (stopped()) return;
  pass(e, n, kind_of(e), false);
}

void Watcher::pass(const watch_event& e, const Note& given, CallKind k, bool in_order) {
  if (e.call == WATCH_SHMAT && k == CallKind::kAttach && e.found) attached_[{e.pid, e.addr}] = {e.qid, e.key};
  const auto at = e.call == WATCH_SHMDT ? attached_.find({e.pid, e.addr}) : attached_.end();
  if (at == attached_.end()) {
    if (in_order) {
      order_.take(e, given, k);
    } else {
      present(e, given, k);
    }
    if (given.wait.unseen_calls) say_unseen(e);
    return;
  }
  // The detach's record is the attach's segment's: named by its key too, in a record of its own
  // with the text the detach read.
  Note n = given;
  n.segment = at->second.first;
  watch_event& named = made_from(e);
  named.key = at->second.second;
  named.found = 1;
  named.text_len = e.text_len;
  std::memcpy(named.text, e.text, std::min<std::size_t>(e.text_len, WATCH_TEXT_MAX));
  if (e.ret == 0) attached_.erase(at);
  if (in_order) {
    order_.take(named, n, k);
  } else {
    present(named, n, k);
  }
}

void Watcher::standing(const watch_event& e, const Note& n) {
  if (e.call == WATCH_MSGRCV) {
    shadows_.standing(e);
  } else if (e.qnum > static_cast<unsigned long long>(e.rule)) {
    shadows_.standing_more(e.ns, e.qid, e.qnum - static_cast<unsigned long long>(e.rule));
  }
  if (o_.summary) {
    const auto depth = e.call == WATCH_MSGRCV ? static_cast<unsigned long long>(e.rule) + 1 : e.qnum;
    summary_.depth(e.ns, e.qid, e.key, e.found != 0, depth);
  } else if (o_.standing) {
    seen(e, n);
  }
}

void Watcher::caught_up() {
  if (!order_.empty()) order_.expire(monotonic_ns());
}
