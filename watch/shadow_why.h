// What the shadow of the queues says where a wait is not known, and the kernel's rules it
// follows, shared by the files of the shadow (shadow.cc, shadow_receive.cc).
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "watch/event.h"

namespace shadowing {

// Each is compared by its address too: a queue unsure because its count went apart is the one
// that may be compared again.
inline constexpr char kStoodBefore[] = "it stood on the queue before the watch began";
inline constexpr char kNotCopied[] = "more stood on the queue at the start than could be copied";
inline constexpr char kUnsure[] =
    "the watch lost track of this queue (records lost, or calls made while it started); sure again "
    "once the queue is seen empty";
inline constexpr char kLetGo[] =
    "the watch let go of its shadow of this queue to stay within its bound over all queues (those "
    "idle longest go first); sure again once the queue is seen empty";
inline constexpr char kApart[] =
    "the kernel's count of this queue's messages differs from the calls the watch saw (calls at once, "
    "or calls it could not see); sure again once the queue is seen empty";
inline constexpr char kAlike[] = "messages of the same type and bytes stood there, sent at different times";
inline constexpr char kSendUnseen[] = "its send was not seen (before the watch, or its record not yet read)";
inline constexpr char kStarting[] = "taken while the watch was starting";
inline constexpr char kAlikeUndelivered[] =
    "its bytes were not delivered, and messages it may have taken were sent at overlapping times";
inline constexpr char kUnread[] =
    "its bytes could not be read, and so cannot tell it from another of its type and size";

inline bool is_undelivered(const watch_event& e) { return e.call == WATCH_MSGRCV && e.ret == -EFAULT; }

// The time from `from` to `to`, none if `to` is not later.
inline std::uint64_t since(std::uint64_t to, std::uint64_t from) { return to > from ? to - from : 0; }

// The largest type a negative rule takes; the kernel's negation of the least long wraps to it.
inline long long most_of(long long rule) { return rule == LLONG_MIN ? LLONG_MIN : -rule; }

// Whether the kernel's rule for a receive asking `rule` under `flags` takes a message of type `t`
// at all: any for 0, that type, any other under MSG_EXCEPT, or one at most -rule.
inline bool eligible(long long t, long long rule, int flags) {
  if (rule == 0) return true;
  if (rule < 0) return t <= most_of(rule);
  return (flags & MSG_EXCEPT) != 0 ? t != rule : t == rule;
}

}  // namespace shadowing
