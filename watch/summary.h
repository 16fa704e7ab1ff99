// What ipc_watch --summary says at the end, per queue: messages and bytes sent and taken, how
// many were handed off, how long those that stood waited, and how deep the queue grew.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "watch/event.h"
#include "watch/shadow.h"

class Summary {
 public:
  // Counts a call shown (as --summary counts what the filters let through).
  void add(const watch_event& e, const Wait& w);
  // A queue's depth seen otherwise than by a call: what stood there at the start.
  void depth(unsigned ns, int qid, int key, bool found, std::uint64_t messages);
  // What the summary says, in lines or as one JSON object; print picks one of the two.
  void print(std::FILE* out, bool json) const;
  void print_text(std::FILE* out) const;
  void print_json(std::FILE* out) const;

 private:
  // Waits kept as counts in buckets a 128th of a power of two wide: bounded memory at any rate,
  // and percentiles within 1%.
  struct Waits {
    std::map<unsigned, std::uint64_t> buckets;
    std::uint64_t count = 0;
    std::uint64_t max = 0;
    std::uint64_t at(double fraction) const;
  };
  struct Tally {
    int key = 0;
    bool found = false;
    std::uint64_t sent = 0, sent_bytes = 0, taken = 0, taken_bytes = 0, handed_off = 0;
    std::uint64_t undelivered = 0;   // taken, their copy to the receiver failed
    std::uint64_t unseen_calls = 0;  // times the kernel's count showed calls the watch did not see
    std::uint64_t unknown = 0, deepest = 0;
    Waits waits;
  };
  Tally& tally(unsigned ns, int qid, int key, bool found);
  std::map<std::pair<unsigned, int>, Tally> queues_;
};
