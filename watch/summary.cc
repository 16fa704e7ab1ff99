// The end-of-watch summary; see summary.h.
#include "watch/summary.h"

#include <sys/msg.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/number.h"
#include "view/json.h"
#include "watch/show.h"

namespace {

constexpr unsigned kSubBits = 7;  // 128 buckets to each power of two

unsigned bucket_of(std::uint64_t v) {
  if (v < (1u << kSubBits)) return static_cast<unsigned>(v);
  const unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(v));
  const unsigned sub = static_cast<unsigned>(v >> (top - kSubBits)) & ((1u << kSubBits) - 1);
  return ((top - kSubBits + 1) << kSubBits) + sub;
}

// The largest value of a bucket.
std::uint64_t bucket_top(unsigned b) {
  if (b < (1u << kSubBits)) return b;
  const unsigned top = (b >> kSubBits) + kSubBits - 1;
  const std::uint64_t sub = b & ((1u << kSubBits) - 1);
  const std::uint64_t low = (std::uint64_t{1} << top) | (sub << (top - kSubBits));
  return low + (std::uint64_t{1} << (top - kSubBits)) - 1;
}

std::string seconds(std::uint64_t ns) {
  char s[48];
  std::snprintf(s, sizeof s, "%llu.%06llu s", static_cast<unsigned long long>(ns / 1000000000),
                static_cast<unsigned long long>(ns % 1000000000 / 1000));
  return s;
}

}  // namespace

std::uint64_t Summary::Waits::at(double fraction) const {
  // The smallest value at or below which `fraction` of the waits fall.
  const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(count)));
  std::uint64_t seen = 0;
  for (const auto& [b, n] : buckets) {
    seen += n;
    if (seen >= std::max<std::uint64_t>(rank, 1)) return std::min(bucket_top(b), max);
  }
  return max;
}

Summary::Tally& Summary::tally(unsigned ns, int qid, int key, bool found) {
  Tally& t = queues_[{ns, qid}];
  if (found && !t.found) {
    t.key = key;
    t.found = true;
  }
  return t;
}

void Summary::add(const watch_event& e, const Wait& w) {
  const bool sent = e.call == WATCH_MSGSND && e.ret == 0;
  if (!sent && !takes_message(e)) return;
  Tally& t = tally(e.ns, e.qid, e.key, e.found != 0);
  if (sent) {
    ++t.sent;
    t.sent_bytes += e.size;
  } else if (e.ret < 0) {
    // Taken off the queue, its copy to the receiver refused: no bytes delivered.
    ++t.taken;
    ++t.undelivered;
  } else {
    ++t.taken;
    t.taken_bytes += static_cast<std::uint64_t>(e.ret);
  }
  t.deepest = std::max<std::uint64_t>(t.deepest, e.qnum);
  if (w.how == WaitHow::kHandedOff) ++t.handed_off;
  if (w.unseen_calls) ++t.unseen_calls;
  if (w.how == WaitHow::kUnknown) ++t.unknown;
  if (w.how == WaitHow::kByRule || w.how == WaitHow::kByBytes) {
    ++t.waits.count;
    ++t.waits.buckets[bucket_of(w.ns)];
    t.waits.max = std::max(t.waits.max, w.ns);
  }
}

void Summary::depth(unsigned ns, int qid, int key, bool found, std::uint64_t messages) {
  Tally& t = tally(ns, qid, key, found);
  t.deepest = std::max(t.deepest, messages);
}

void Summary::print(std::FILE* out, bool json) const {
  if (json) {
    print_json(out);
  } else {
    print_text(out);
  }
}

void Summary::print_json(std::FILE* out) const {
  JsonWriter j(out);
  j.begin_object();
  j.key("summary");
  j.begin_array();
  for (const auto& [id, t] : queues_) {
    const bool known = t.waits.count > 0;
    j.begin_object();
    j.member("ns", id.first);
    j.member("queue", id.second);
    j.member_or_null("key", t.found, t.key);
    j.member("sent", t.sent);
    j.member("sent_bytes", t.sent_bytes);
    j.member("taken", t.taken);
    j.member("taken_bytes", t.taken_bytes);
    j.member("taken_undelivered", t.undelivered);
    j.member("handed_off", t.handed_off);
    j.member("waits_known", t.waits.count);
    j.member("waits_unknown", t.unknown);
    j.member_or_null("wait_p50_ns", known, known ? t.waits.at(0.5) : 0);
    j.member_or_null("wait_p99_ns", known, known ? t.waits.at(0.99) : 0);
    j.member_or_null("wait_max_ns", known, t.waits.max);
    j.member("deepest", t.deepest);
    j.member("unseen_calls_found", t.unseen_calls);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  j.line();
}

void Summary::print_text(std::FILE* out) const {
  for (const auto& [id, t] : queues_) {
    std::fprintf(out, "summary queue %d key ", id.second);
    if (t.found) {
      std::fputs(key_text(t.key).text, out);
    } else {
      std::fputc('?', out);
    }
    std::fprintf(out, " ns %u: sent %llu (%s), taken %llu (%s), ", id.first,
                 static_cast<unsigned long long>(t.sent), counted(t.sent_bytes, "byte").c_str(),
                 static_cast<unsigned long long>(t.taken), counted(t.taken_bytes, "byte").c_str());
    if (t.undelivered > 0)
      std::fprintf(out, "%llu of them not delivered (the receiver's buffer refused them), ",
                   static_cast<unsigned long long>(t.undelivered));
    std::fprintf(out, "handed off %llu, ", static_cast<unsigned long long>(t.handed_off));
    if (t.waits.count > 0) {
      std::fprintf(out, "wait p50 %s p99 %s max %s of %llu", seconds(t.waits.at(0.5)).c_str(),
                   seconds(t.waits.at(0.99)).c_str(), seconds(t.waits.max).c_str(),
                   static_cast<unsigned long long>(t.waits.count));
    } else {
      std::fputs("no wait known", out);
    }
    std::fprintf(out, ", %llu unknown, deepest %llu", static_cast<unsigned long long>(t.unknown),
                 static_cast<unsigned long long>(t.deepest));
    if (t.unseen_calls > 0)
      std::fprintf(out, ", calls not seen found %s (the kernel's count of its messages stayed apart)",
                   counted(t.unseen_calls, "time").c_str());
    std::fputc('\n', out);
  }
}
