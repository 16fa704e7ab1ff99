// The sampler's account of what moved on a queue between two looks; see sample_look.h.
#include <algorithm>
#include <map>
#include <string_view>

#include "watch/sample_look.h"

namespace sampling {

namespace {

// Messages taken from the tail between two looks that an account looks for: a receiver that asks
// for a type takes the message it finds first, most often one sent a moment before.
constexpr std::size_t kMostFromTail = 64;

}  // namespace

// Both looks whole: what stood and stays is the longest run of the first look that the second
// begins with, in order (every send lands at the tail, a receive may take from anywhere); what
// the second holds past it was sent.
Moves moves_of_whole(const Snapshot& was, const Snapshot& now) {
  Moves m;
  std::size_t j = 0;
  for (const Copy& c : was.head) {
    if (j < now.head.size() && c == now.head[j]) {
      ++j;
    } else {
      m.taken.push_back(&c);
    }
  }
  m.sent.assign(now.head.begin() + static_cast<long>(j), now.head.end());
  // A message taken of bytes that another of the first look also holds could have been that one.
  std::map<std::string_view, int> count;
  for (const Copy& c : was.head) ++count[c.bytes];
  for (const Copy* c : m.taken) m.taken_alike.push_back(count[c->bytes] > 1);
  return m;
}

// A deep queue, known by its ends: the account that explains the second look by the fewest
// moves, r taken from the head, t from the tail and the rest of the second look's tail sent,
// checked against every message both looks copied and the queue's byte count. False where none
// does (a message taken from the middle, or more than the ends copied moved).
bool moves_of_ends(const Snapshot& was, const Snapshot& now, Moves* m) {
  const std::size_t n = was.c.qnum;
  const std::size_t n2 = now.c.qnum;
  const std::size_t most_r = was.whole ? n : was.head.size();
  const std::size_t most_t = std::min(kMostFromTail, was.whole ? n : was.tail.size());
  bool found = false;
  for (std::size_t total = 0; total <= most_r + most_t; ++total) {
    for (std::size_t t = 0; t <= std::min(total, most_t); ++t) {
      const std::size_t r = total - t;
      if (r > most_r || r + t > n) continue;
      const std::size_t kept = n - r - t;
      if (n2 < kept) continue;
      // Every message of the second look that stayed is the first's, moved up by r.
      bool fits = true;
      bool compared = kept == 0;
      const auto check = [&](std::size_t j) {
        const Copy* a = now.at(j);
        const Copy* b = j < kept ? was.at(r + j) : nullptr;
        if (a == nullptr || b == nullptr) return;
        compared = true;
        fits = fits && *a == *b;
      };
      for (std::size_t j = 0; fits && j < std::min(kept, now.head.size()); ++j) check(j);
      for (std::size_t j = n2 - now.tail.size(); fits && !now.whole && j < std::min(n2, kept); ++j) check(j);
      if (!fits || !compared) continue;
      // Each one sent must have been copied, and the bytes must add up.
      unsigned long long bytes = was.c.cbytes;
      for (std::size_t i = 0; i < r; ++i) bytes -= was.at(i)->bytes.size();
      for (std::size_t i = n - t; i < n; ++i) bytes -= was.at(i)->bytes.size();
      for (std::size_t j = kept; fits && j < n2; ++j) {
        if (now.at(j) == nullptr) fits = false;
        if (fits) bytes += now.at(j)->bytes.size();
      }
      if (!fits || bytes != now.c.cbytes) continue;
      if (found) {
        m->alike = true;
        return true;
      }
      found = true;
      for (std::size_t i = 0; i < r; ++i) m->taken.push_back(was.at(i));
      for (std::size_t i = n - t; i < n; ++i) m->taken.push_back(was.at(i));
      for (std::size_t j = kept; j < n2; ++j) m->sent.push_back(*now.at(j));
    }
    // A rival account makes as few moves: one of more could always take a message and send its
    // like again.
    if (found) break;
  }
  return found;
}

}  // namespace sampling
