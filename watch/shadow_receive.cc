// The shadow's sends and receives: which message each receive took, and how long it waited;
// see shadow.h.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "watch/shadow.h"
#include "watch/shadow_why.h"

using namespace shadowing;

namespace {

// An early receive or hand-off waits this long for its send's record, then is forgotten; so many
// of them are kept a queue, and of all queues.
constexpr std::uint64_t kEarlyFor = 1000000000ULL;
constexpr std::size_t kMostEarly = 64;
constexpr std::size_t kMostEarlyHeld = 4096;
// A hand-off's send is among the last sent to its queue: so many are looked through for it.
constexpr std::size_t kHandoffLook = 256;

}  // namespace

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

// A receive whose message the shadow does not hold: one of those that stood uncopied, or
// pending while its send's record may still come; else not known. A receive that `got` bytes is
// remembered, for its send's record that may come later; an undelivered one (no `got`) took a
// message already gone, whose send, when its record comes, would stay: its queue is unsure.
Wait Shadows::unpicked(Queue& q, const watch_event& e, bool may_wait, const Got* got) {
  if (q.uncopied > 0) {
    --q.uncopied;
    return {WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kNotCopied};
  }
  if (may_wait && q.unsure == nullptr) return {WaitHow::kPending, 0, 0, nullptr};
  const char* why = q.unsure != nullptr ? q.unsure : kSendUnseen;
  if (got != nullptr) {
    remember_early(q, e, {e.exit_ns, message_of(e, got->size), false, 0, 0, false});
  } else if (q.unsure == nullptr) {
    q.unsure = kUnsure;
  }
  return {WaitHow::kUnknown, 0, 0, why};
}

// The wait of a receive that took `m`, where what the shadow knows of its queue cannot tell it:
// the queue is unsure, or `m` stood there before the watch, or behind uncopied ones (they stand
// behind the copied ones and before any sent since); none where it can.
std::optional<Wait> Shadows::unknown_wait(const Queue& q, const Message& m, const watch_event& e) const {
  if (q.unsure != nullptr) return Wait{WaitHow::kUnknown, 0, 0, q.unsure};
  if (m.sent_exit_ns == 0) return Wait{WaitHow::kUnknown, 0, since(e.exit_ns, watch_begin_ns_), kStoodBefore};
  if (q.uncopied > 0) return Wait{WaitHow::kUnknown, 0, 0, kNotCopied};
  return std::nullopt;
}

Wait Shadows::undelivered(Queue& q, const watch_event& e, bool may_wait) {
  // Its type and bytes never reached the record: the message is the one the kernel's rule takes,
  // and where the shadow cannot say which that is, nothing it holds can be trusted.
  const auto picked = by_rule(q, e);
  if (picked == q.messages.end()) return unpicked(q, e, may_wait, nullptr);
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
  if (const std::optional<Wait> unknown = unknown_wait(q, m, e)) return *unknown;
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
  if (picked == q.messages.end()) return unpicked(q, e, may_wait, &got);
  const Message m = take(q, picked);
  if (const std::optional<Wait> unknown = unknown_wait(q, m, e)) return *unknown;
  if (doubt != nullptr) return {WaitHow::kUnknown, 0, 0, doubt};
  if (m.unread || got.unread) return {WaitHow::kUnknown, 0, 0, kUnread};
  return {how, since(e.exit_ns, m.sent_exit_ns), 0, nullptr};
}

Wait Shadows::retry(const watch_event& held, bool last) {
  const auto at = queues_.find({held.ns, held.qid});
  if (at == queues_.end()) return {WaitHow::kUnknown, 0, 0, kSendUnseen};  // removed meanwhile
  return receive(at->second, held, !last);
}
