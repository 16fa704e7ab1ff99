// The order ipc_watch shows traced records in: as they come, but for a receive whose send's
// record has not come yet, which is held until it does, a while at most, and every later record
// of the receive's thread with it, so that each thread's calls show in the order it made them.
// A call a signal broke off is held the same way until its thread's next record tells what came
// of it: the tracer's record of a handler, a restart or the thread's end, or its next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "watch/event.h"
#include "watch/shadow.h"
#include "watch/show.h"

class Order {
 public:
  // Where a record goes once its turn has come.
  using Present = void (*)(void* context, const watch_event& e, const Note& n);
  // The same, with what the record stands for, as it was classified when it was taken.
  using PresentKind = void (*)(void* context, const watch_event& e, const Note& n, CallKind k);
  // A receive waits this long past its exit for its send's record; and no more than this many
  // records are held, the oldest receive let go first.
  static constexpr std::uint64_t kHoldNs = 250'000'000;
  static constexpr std::size_t kMostHeld = 4096;

  Order(Shadows* shadows, Present present, void* context)
      : shadows_(shadows), present_(present), context_(context) {}
  Order(Shadows* shadows, PresentKind present, void* context)
      : shadows_(shadows), present_kind_(present), context_(context) {}
  // A traced record as it came, with the note the shadow gave it (a pending wait: its send's
  // record has not come). It is shown at once unless it is pending or its thread has a record
  // held; a send lets go of the receives of its queue that were waiting for it.
  void take(const watch_event& e, const Note& n);
  // The same for a record classified already, as `k`.
  void take(const watch_event& e, const Note& n, CallKind k);
  // Lets go of the receives held past the hold at `now_ns` (CLOCK_MONOTONIC), their waits
  // unknown if need be, and what waited behind them.
  void expire(std::uint64_t now_ns);
  // Lets go of everything held, in order: the watch ends, and what came of a call broken off
  // that is still held is not known.
  void release_all();
  bool empty() const { return entries_.empty(); }

 private:
  using Id = std::pair<unsigned, int>;  // namespace, queue id
  struct Entry {
    // The record as it came, head and text: copied once, and read in place.
    std::unique_ptr<unsigned char[]> record;
    Note note;
    CallKind kind = CallKind::kNone;
    unsigned tid = 0;
    Id queue;
    std::uint64_t exit_ns = 0;
    bool pending = false;    // its wait is not known yet
    bool undecided = false;  // broken off by a signal, and what came of it is not known yet
    std::uint64_t lost_before = 0;
  };

  void hold(const watch_event& e, const Note& n, CallKind k, bool pending);
  static const watch_event& record_of(const Entry& x);
  void present(const watch_event& e, const Note& n, CallKind k) const;
  // Tries a pending receive again, `last` to settle it; true once its wait is known.
  bool retry(std::uint64_t seq, bool last);
  // Settles the broken-off call held for `tid`, if any, by its thread's record `e` that came
  // next: a WATCH_SIGNAL record, or any other (its next call). False if none was held.
  bool settle(unsigned tid, const watch_event& e);
  // Settles the broken-off call `seq` as not known, `why`.
  void unsettled(std::uint64_t seq, After why);
  // Shows, in the order they came, the records now first in line of the threads named.
  void flush(const std::vector<unsigned>& tids);

  Shadows* shadows_;
  Present present_ = nullptr;
  PresentKind present_kind_ = nullptr;
  void* context_;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, Entry> entries_;                           // every record held, by arrival
  std::unordered_map<unsigned, std::deque<std::uint64_t>> threads_;  // a thread's held, in order
  std::map<Id, std::vector<std::uint64_t>> pending_;                 // the pending receives of a queue
  std::unordered_map<unsigned, std::uint64_t> broken_off_;           // a thread's undecided call
};
