// ipc_watch's matching of receives to sends, in process: records written as the kernel would make
// them, fed through its own shadow, order and summary the way it feeds its traced records, with
// no tracer and no root. Each row is a short run of calls on one queue and what ipc_watch must
// say of each receive, then what its summary prints.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "watch/order.h"
#include "watch/shadow.h"
#include "watch/show.h"
#include "watch/summary.h"

namespace {

// The restart code a call a signal broke off returns to the kernel, which no program sees.
constexpr long long kRestartNoHand = -514;
// The watch began, and copied what stood, before the first call of any row (at 10 µs or later).
constexpr std::uint64_t kWatchBeginNs = 1000;
constexpr std::uint64_t kCopyBeginNs = 2000;
constexpr std::uint64_t kCopyEndNs = 3000;
constexpr unsigned kNs = 1;

// What a stream written by `write` holds.
template <typename Write>
std::string written(Write write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) return "open_memstream failed";
  write(out);
  std::fclose(out);
  std::string s(buffer, size);
  std::free(buffer);
  return s;
}

// A message the row sent, by the label it gave it.
struct Sent {
  long long type = 0;
  std::string text;
  std::uint64_t enter_ns = 0;
  std::uint64_t exit_ns = 0;
  unsigned tid = 0;
};

// A row's calls, spelled one a string: a verb, then words.
//   send LABEL type=T [text=BYTES] [enter=µs] at=µs [tid=N] [q=ID]   (text defaults to LABEL)
//   recv RULE at=µs (took=LABEL | ret=N) [except] [noerror] [copy] [nowait] [size=N] [handoff]
//        [tid=N] [q=ID] [qnum=N]: the kernel gave it LABEL's type and text (cut to size under
//        noerror), or failed it with ret
//   stand LABEL type=T [q=ID]: it stood on the queue when the watch began and copied it
//   more N [q=ID]: N more stood there than could be copied
//   rmid at=µs [q=ID], make at=µs [q=ID]: the queue removed, or made
//   lost: records were lost before the next one
// Times are microseconds; the kernel's count of messages after each call follows from what the
// row sent and took, but for qnum=N.
struct Words {
  std::string verb, label;
  std::map<std::string, std::string> named;
  bool has(const std::string& w) const { return named.count(w) != 0; }
  long long number(const std::string& w, long long otherwise = 0) const {
    const auto at = named.find(w);
    return at == named.end() ? otherwise : std::strtoll(at->second.c_str(), nullptr, 0);
  }
};

Words words_of(const std::string& step) {
  Words w;
  std::istringstream in(step);
  in >> w.verb;
  for (std::string word; in >> word;) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos && w.label.empty() && w.named.empty()) {
      w.label = word;
    } else if (eq == std::string::npos) {
      w.named[word] = "";
    } else {
      w.named[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return w;
}

// What ipc_watch says of a receive: its kind as its JSON names it, then how it waited, in µs, or
// why it is unknown.
std::string told(const watch_event& e, const Note& n) {
  const std::string object =
      written([&](std::FILE* out) { make_event_printer(Format::kJson, out, View{})->event(e, n); });
  const std::string kind_key = "\"kind\": \"";
  const std::size_t at = object.find(kind_key);
  std::string s = at == std::string::npos
                      ? "?"
                      : object.substr(at + kind_key.size(),
                                      object.find('"', at + kind_key.size()) - at - kind_key.size());
  const auto us = [](std::uint64_t ns) { return std::to_string(ns / 1000); };
  switch (n.wait.how) {
    case WaitHow::kByRule:
      return s + " rule " + us(n.wait.ns);
    case WaitHow::kByBytes:
      return s + " bytes " + us(n.wait.ns);
    case WaitHow::kHandedOff:
      return s + " handed off";
    case WaitHow::kUnknown:
      return s + " unknown" + (n.wait.at_least_ns > 0 ? " >=" + us(n.wait.at_least_ns) : "") + ": " +
             n.wait.why;
    case WaitHow::kPending:
      return s + " pending";
    case WaitHow::kNone:
      break;
  }
  return s;
}

// One row's run: its calls made into records, and what ipc_watch made of them.
class Watched {
 public:
  Watched() : order_(&shadows_, &Watched::present, this) {
    shadows_.start(kNs, true, kWatchBeginNs, kCopyBeginNs);
  }

  void step(const std::string& text) {
    const Words w = words_of(text);
    if (w.verb == "stand" || w.verb == "more") return standing(w);
    if (!copied_) {
      shadows_.copy_ended(kCopyEndNs);
      copied_ = true;
    }
    if (w.verb == "lost") {
      ++lost_;
      return;
    }
    record_ = watch_event{};
    watch_event& e = record_;
    e.ns = kNs;
    e.qid = static_cast<int>(w.number("q", 1));
    e.key = e.qid;
    e.found = 1;
    e.exit_ns = static_cast<std::uint64_t>(w.number("at")) * 1000;
    e.enter_ns = static_cast<std::uint64_t>(w.number("enter", w.number("at") - 5)) * 1000;
    e.tid = e.pid = static_cast<unsigned>(w.number("tid", w.verb == "send" ? 100 : 200));
    e.lost_before = lost_;
    std::memcpy(e.comm, "peer", 5);
    if (w.verb == "send") {
      send(w, e);
    } else if (w.verb == "recv") {
      receive(w, e);
    } else if (w.verb == "rmid") {
      e.call = WATCH_MSGCTL;
      e.flags = IPC_RMID;
      standing_[e.qid].clear();
    } else if (w.verb == "make") {
      e.call = WATCH_MSGGET;
      e.created = WATCH_MADE;
      e.ret = e.qid;
      standing_[e.qid].clear();
    } else {
      ADD_FAILURE() << "a step it cannot read: " << text;
      return;
    }
    if (w.has("qnum")) e.qnum = static_cast<std::uint64_t>(w.number("qnum"));
    feed(e);
  }

  std::vector<std::string> finish() {
    order_.release_all();
    return told_;
  }
  std::string summary(bool json) const {
    return written([&](std::FILE* out) { summary_.print(out, json); });
  }

 private:
  static void present(void* context, const watch_event& e, const Note& n) {
    auto* run = static_cast<Watched*>(context);
    run->summary_.add(e, n.wait);
    if (e.call == WATCH_MSGRCV) run->told_.push_back(told(e, n));
  }

  // As ipc_watch takes a traced record: a loss first makes the shadow unsure.
  void feed(const watch_event& e) {
    if (e.lost_before != lost_seen_) {
      lost_seen_ = e.lost_before;
      shadows_.lost();
    }
    Note n;
    n.wait = shadows_.observe(e);
    order_.take(e, n);
  }

  void standing(const Words& w) {
    const int qid = static_cast<int>(w.number("q", 1));
    if (w.verb == "more") {
      shadows_.standing_more(kNs, qid, std::stoul(w.label));
      more_[qid] += std::stoul(w.label);
      summary_.depth(kNs, qid, qid, true, standing_[qid].size() + more_[qid]);
      return;
    }
    watch_event& e = record_;
    e = watch_event{};
    e.ns = kNs;
    e.qid = e.key = qid;
    e.found = 1;
    e.call = WATCH_MSGRCV;
    e.flags = MSG_COPY | IPC_NOWAIT;
    e.rule = static_cast<long long>(standing_[qid].size());
    e.type = w.number("type");
    const std::string text = w.has("text") ? w.named.at("text") : w.label;
    std::memcpy(e.text, text.data(), text.size());
    e.text_len = static_cast<__u32>(text.size());
    e.ret = static_cast<long long>(text.size());
    shadows_.standing(e);
    summary_.depth(kNs, qid, qid, true, static_cast<std::uint64_t>(e.rule) + 1);
    sent_[w.label] = {e.type, text, 0, 0, 0};
    standing_[qid].push_back(w.label);
  }

  void send(const Words& w, watch_event& e) {
    e.call = WATCH_MSGSND;
    e.type = w.number("type");
    const std::string text = w.has("text") ? w.named.at("text") : w.label;
    std::memcpy(e.text, text.data(), text.size());
    e.text_len = static_cast<__u32>(text.size());
    e.size = text.size();
    sent_[w.label] = {e.type, text, e.enter_ns, e.exit_ns, e.tid};
    // A message handed off to a waiting receiver, or taken by a receive recorded before this
    // send, does not stand on the queue.
    if (!w.has("handed") && taken_early_.erase(w.label) == 0) standing_[e.qid].push_back(w.label);
    e.qnum = standing_[e.qid].size() + more_[e.qid];
  }

  void receive(const Words& w, watch_event& e) {
    e.call = WATCH_MSGRCV;
    e.rule = std::stoll(w.label);
    e.size = static_cast<std::uint64_t>(w.number("size", 100));
    e.flags = (w.has("except") ? MSG_EXCEPT : 0) | (w.has("noerror") ? MSG_NOERROR : 0) |
              (w.has("copy") ? MSG_COPY : 0) | (w.has("nowait") ? IPC_NOWAIT : 0);
    std::vector<std::string>& on = standing_[e.qid];
    if (w.has("took")) {
      const std::string& label = w.named.at("took");
      // A message not sent yet, or that stood uncopied: of type 1 and its label's bytes.
      const auto sent = sent_.find(label);
      const Sent m = sent != sent_.end() ? sent->second : Sent{1, label, 0, 0, 0};
      const std::size_t n = std::min<std::size_t>(m.text.size(), e.size);
      e.type = m.type;
      std::memcpy(e.text, m.text.data(), n);
      e.text_len = static_cast<__u32>(n);
      e.ret = static_cast<long long>(n);
      // Its copy to the receiver failed: taken, nothing delivered.
      if (w.has("fault")) {
        e.type = 0;
        e.text_len = 0;
        e.ret = -EFAULT;
      }
      if (w.has("handoff")) {
        e.handoff_pid = e.handoff_tid = m.tid;
        e.handoff_ns = (m.enter_ns + m.exit_ns) / 2;
      }
      const auto at = std::find(on.begin(), on.end(), label);
      if (at != on.end() && !w.has("copy")) on.erase(at);
      if (at == on.end() && !w.has("copy") && !w.has("handoff")) {
        if (sent == sent_.end()) {
          taken_early_.insert(label);
        } else if (more_[e.qid] > 0) {
          --more_[e.qid];
        }
      }
    } else {
      e.ret = w.number("ret");
    }
    e.qnum = on.size() + more_[e.qid];
  }

  Shadows shadows_;
  Order order_;
  Summary summary_;
  watch_event record_{};
  bool copied_ = false;
  std::uint64_t lost_ = 0, lost_seen_ = 0;
  std::map<std::string, Sent> sent_;
  std::map<int, std::vector<std::string>> standing_;  // each queue's labels, oldest first
  std::map<int, std::size_t> more_;
  std::set<std::string> taken_early_;
  std::vector<std::string> told_;
};

// Each line of the summary from its counts on: "summary queue 1 key 0x00000001 ns 1: " left out.
std::vector<std::string> counts_of(const std::string& summary) {
  std::vector<std::string> lines;
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(": ");
    lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return lines;
}

// What is said of a receive matches a row's word for it: whole, or up to a why cut short ("...").
bool says(const std::string& told, const std::string& expected) {
  const std::size_t cut = expected.find("...");
  if (cut == std::string::npos) return told == expected;
  return told.compare(0, cut, expected, 0, cut) == 0;
}

struct Row {
  const char* name;
  std::vector<std::string> calls;
  std::vector<std::string> receives;  // what is said of each receive, in the order shown
  std::vector<std::string> summary;   // each queue's summary line from its counts on
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ShadowRules : public ::testing::TestWithParam<Row> {};

TEST_P(ShadowRules, SaysWhichSendEachReceiveTookAndHowLongItWaited) {
  const Row& row = GetParam();
  Watched run;
  std::string calls;
  for (const std::string& c : row.calls) {
    run.step(c);
    calls += "  " + c + "\n";
  }
  const std::vector<std::string> told = run.finish();
  ASSERT_EQ(told.size(), row.receives.size()) << calls << ::testing::PrintToString(told);
  for (std::size_t i = 0; i < told.size(); ++i)
    EXPECT_TRUE(says(told[i], row.receives[i]))
        << "receive " << i << ": said \"" << told[i] << "\", not \"" << row.receives[i] << "\"\n"
        << calls;
  EXPECT_EQ(counts_of(run.summary(false)), row.summary) << calls;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ShadowRules,
    ::testing::Values(
        // Type 0 takes the first message, whatever its type.
        Row{"TypeZeroTakesTheFirst",
            {"send a type=5 at=10", "send b type=1 at=20", "send c type=3 at=30", "recv 0 took=a at=40",
             "recv 0 took=b at=50", "recv 0 took=c at=60"},
            {"receive rule 30", "receive rule 30", "receive rule 30"},
            {"sent 3 (3 bytes), taken 3 (3 bytes), handed off 0, wait p50 0.000030 s p99 0.000030 s max "
             "0.000030 s of 3, 0 unknown, deepest 3"}},
        // T takes the first of type T, over older ones of other types.
        Row{"TTakesTheFirstOfItsType",
            {"send a type=1 at=10", "send b type=2 at=20", "send c type=2 at=30", "recv 2 took=b at=40",
             "recv 2 took=c at=50", "recv 1 took=a at=60"},
            {"receive rule 20", "receive rule 20", "receive rule 50"},
            {"sent 3 (3 bytes), taken 3 (3 bytes), handed off 0, wait p50 0.000020 s p99 0.000050 s max "
             "0.000050 s of 3, 0 unknown, deepest 3"}},
        // -T takes the first of the lowest type at most T, not the first at most T.
        Row{"MinusTTakesTheLowestTypeAtMostT",
            {"send a type=3 at=10", "send b type=2 at=20", "send c type=1 at=30", "send d type=1 at=40",
             "recv -2 took=c at=50", "recv -2 took=d at=60", "recv -2 took=b at=70", "recv -5 took=a at=80"},
            {"receive rule 20", "receive rule 20", "receive rule 50", "receive rule 70"},
            {"sent 4 (4 bytes), taken 4 (4 bytes), handed off 0, wait p50 0.000020 s p99 0.000070 s max "
             "0.000070 s of 4, 0 unknown, deepest 4"}},
        // MSG_EXCEPT takes the first message not of type T.
        Row{"ExceptTakesTheFirstNotOfItsType",
            {"send a type=1 at=10", "send b type=1 at=20", "send c type=3 at=30", "send d type=2 at=40",
             "recv 1 except took=c at=50", "recv 3 except took=a at=60", "recv 1 except took=d at=70"},
            {"receive rule 20", "receive rule 50", "receive rule 30"},
            {"sent 4 (4 bytes), taken 3 (3 bytes), handed off 0, wait p50 0.000030 s p99 0.000050 s max "
             "0.000050 s of 3, 0 unknown, deepest 4"}},
        // MSG_NOERROR takes the message the rule picks and cuts it short; without it, a message
        // too long for the buffer is refused (E2BIG) and stays, for the next receive to take.
        Row{"NoerrorCutsAndE2bigLeavesIt",
            {"send ab type=1 at=10", "send cd type=1 at=20", "recv 0 size=1 ret=-7 at=30",
             "recv 0 size=1 noerror took=ab at=40", "recv 1 size=1 ret=-7 at=50", "recv 1 took=cd at=60"},
            {"refused", "receive rule 30", "refused", "receive rule 40"},
            {"sent 2 (4 bytes), taken 2 (3 bytes), handed off 0, wait p50 0.000030 s p99 0.000040 s max "
             "0.000040 s of 2, 0 unknown, deepest 2"}},
        // A copy by position takes nothing; a poll under IPC_NOWAIT that found nothing takes nothing.
        Row{"CopiesAndPollsTakeNothing",
            {"send a type=1 at=10", "recv 0 copy took=a at=20", "recv 2 nowait ret=-42 at=30",
             "recv 0 took=a at=40"},
            {"peek", "poll", "receive rule 30"},
            {"sent 1 (1 byte), taken 1 (1 byte), handed off 0, wait p50 0.000030 s p99 0.000030 s max "
             "0.000030 s of 1, 0 unknown, deepest 1"}},
        // A receive whose record came before its send's is held, then said once the send came;
        // its send, ended after it, leaves it no wait.
        Row{"AReceiveRecordedBeforeItsSend",
            {"recv 0 took=a at=30", "send a type=1 at=35", "send b type=1 at=40", "recv 0 took=b at=50"},
            {"receive rule 0", "receive rule 10"},
            {"sent 2 (2 bytes), taken 2 (2 bytes), handed off 0, wait p50 0.000000 s p99 0.000010 s max "
             "0.000010 s of 2, 0 unknown, deepest 1"}},
        // Sends the records' order could not tell apart: the message is the one of those bytes.
        Row{"TheSendsOrderToldByTheBytes",
            {"send a type=1 enter=5 at=11 tid=101", "send b type=1 enter=4 at=10 tid=102",
             "recv 0 took=b at=20", "recv 0 took=a at=30"},
            {"receive bytes 10", "receive rule 19"},
            {"sent 2 (2 bytes), taken 2 (2 bytes), handed off 0, wait p50 0.000010 s p99 0.000019 s max "
             "0.000019 s of 2, 0 unknown, deepest 2"}},
        // A receive whose copy out failed took the message the rule picks, and delivered nothing.
        Row{"AnUndeliveredReceiveTookByTheRule",
            {"send a type=2 at=10", "send b type=1 at=20", "recv 1 took=b fault at=30",
             "recv 0 took=a at=40"},
            {"undelivered rule 10", "receive rule 30"},
            {"sent 2 (2 bytes), taken 2 (1 byte), 1 of them not delivered (the receiver's buffer refused "
             "them), handed off 0, wait p50 0.000010 s p99 0.000030 s max 0.000030 s of 2, 0 unknown, "
             "deepest 2"}},
        // Sent after the receive's record and never seen: unknown, once the watch ends.
        Row{"AReceiveWhoseSendNeverCame",
            {"recv 0 took=x at=30"},
            {"receive unknown: its send was not seen..."},
            {"sent 0 (0 bytes), taken 1 (1 byte), handed off 0, no wait known, 1 unknown, deepest 0"}},
        // A message the sender gave straight to a waiting receiver stood nowhere.
        Row{"AHandOffStoodNowhere",
            {"send a type=1 at=10 handed", "recv 0 took=a handoff at=12", "send b type=1 at=20",
             "recv 0 took=b at=25"},
            {"receive handed off", "receive rule 5"},
            {"sent 2 (2 bytes), taken 2 (2 bytes), handed off 1, wait p50 0.000005 s p99 0.000005 s max "
             "0.000005 s of 1, 0 unknown, deepest 1"}},
        // Alike messages sent at overlapping times: which stood first is not known.
        Row{"AlikeMessagesSentAtOnce",
            {"send a type=1 text=x at=10", "send b type=1 text=x enter=8 at=11", "recv 0 took=a at=20",
             "recv 0 took=b at=30"},
            {"receive unknown: messages of the same type and bytes...", "receive rule 19"},
            {"sent 2 (2 bytes), taken 2 (2 bytes), handed off 0, wait p50 0.000019 s p99 0.000019 s max "
             "0.000019 s of 1, 1 unknown, deepest 2"}},
        // What stood at the start waited since before the watch, and then beyond what was copied.
        Row{"WhatStoodBeforeTheWatch",
            {"stand s type=1", "more 1", "send a type=1 at=10", "recv 0 took=s at=20", "recv 0 took=h at=30",
             "recv 0 took=a at=40"},
            {"receive unknown >=19: it stood on the queue before the watch began",
             "receive unknown >=29: more stood on the queue at the start than could be copied",
             "receive rule 30"},
            {"sent 1 (1 byte), taken 3 (3 bytes), handed off 0, wait p50 0.000030 s p99 0.000030 s max "
             "0.000030 s of 1, 2 unknown, deepest 3"}},
        // The messages of a queue removed, or of one whose id a queue made since took, are gone.
        Row{"RemovalTakesItsMessages",
            {"send a type=1 text=x at=10", "rmid at=20", "send b type=1 text=x at=40", "recv 0 took=b at=50",
             "send c type=1 text=x q=2 at=60", "make q=2 at=70", "send d type=1 text=x q=2 at=80",
             "recv 0 took=d q=2 at=90"},
            {"receive rule 10", "receive rule 10"},
            {"sent 2 (2 bytes), taken 1 (1 byte), handed off 0, wait p50 0.000010 s p99 0.000010 s max "
             "0.000010 s of 1, 0 unknown, deepest 1",
             "sent 2 (2 bytes), taken 1 (1 byte), handed off 0, wait p50 0.000010 s p99 0.000010 s max "
             "0.000010 s of 1, 0 unknown, deepest 1"}},
        // After records were lost nothing is sure, until the queue is seen empty.
        Row{"LostRecordsUntilSeenEmpty",
            {"send a type=1 at=10", "send b type=1 at=20", "lost", "recv 0 took=a at=30",
             "recv 0 took=b at=40", "send c type=1 at=50", "recv 0 took=c at=60"},
            {"receive unknown: the watch lost track of this queue...",
             "receive unknown: the watch lost track of this queue...", "receive rule 10"},
            {"sent 3 (3 bytes), taken 3 (3 bytes), handed off 0, wait p50 0.000010 s p99 0.000010 s max "
             "0.000010 s of 1, 2 unknown, deepest 2"}},
        // The kernel's count above the shadow's for less than the hold is a send whose record is late.
        Row{"ACountApartWhileASendsRecordIsLate",
            {"send a type=1 at=10 qnum=2", "send c type=1 at=20 qnum=3", "recv 0 took=a at=30 qnum=2",
             "send b type=1 at=15 qnum=2 tid=101", "recv 0 took=b at=40 qnum=1",
             "recv 0 took=c at=50 qnum=0"},
            {"receive rule 20", "receive bytes 25", "receive rule 30"},
            {"sent 3 (3 bytes), taken 3 (3 bytes), handed off 0, wait p50 0.000025 s p99 0.000030 s max "
             "0.000030 s of 3, 0 unknown, deepest 3"}},
        // Apart past the hold over fewer than three calls is still a record late, not calls unseen.
        Row{"ACountApartOverTwoCallsOnly",
            {"send a type=1 at=10 qnum=2", "recv 0 took=a at=300010 qnum=1",
             "send b type=1 at=15 qnum=2 tid=101", "recv 0 took=b at=300020 qnum=0"},
            {"receive rule 300000", "receive rule 300005"},
            {"sent 2 (2 bytes), taken 2 (2 bytes), handed off 0, wait p50 0.300005 s p99 0.300005 s max "
             "0.300005 s of 2, 0 unknown, deepest 2"}},
        // The kernel's count stayed above the shadow's, past the hold and over calls of the queue:
        // unsure after three, and calls not seen found after eight, once, until seen empty.
        Row{"TheKernelsCountStayedApart",
            {"send a type=1 at=10 qnum=6", "send b type=1 at=100000 qnum=7", "send c type=1 at=300000 qnum=8",
             "recv 0 took=a at=300010 qnum=7", "recv 0 took=b at=300020 qnum=6",
             "send d type=1 at=300030 qnum=7", "send e type=1 at=300040 qnum=8",
             "send f type=1 at=300050 qnum=9", "send g type=1 at=300060 qnum=10",
             "recv 0 took=c at=300070 qnum=9", "send h type=1 at=300080 qnum=10"},
            {"receive unknown: the kernel's count of this queue's messages differs...",
             "receive unknown: the kernel's count of this queue's messages differs...",
             "receive unknown: the kernel's count of this queue's messages differs..."},
            {"sent 8 (8 bytes), taken 3 (3 bytes), handed off 0, no wait known, 3 unknown, deepest 10, calls "
             "not "
             "seen found 1 time (the kernel's count of its messages stayed apart)"}},
        // A call a signal broke off took nothing; it is shown once its thread's next call tells.
        Row{"AnInterruptedReceiveTookNothing",
            {"send a type=1 at=10", "recv 0 ret=" + std::to_string(kRestartNoHand) + " at=20",
             "recv 0 took=a at=30"},
            {"interrupted", "receive rule 20"},
            {"sent 1 (1 byte), taken 1 (1 byte), handed off 0, wait p50 0.000020 s p99 0.000020 s max "
             "0.000020 s of 1, 0 unknown, deepest 1"}},
        // Two queues apart: each one's rule over its own messages, each summed on its own line.
        Row{"EachQueueOnItsOwn",
            {"send a type=1 at=10", "send b type=1 q=2 at=20", "send c type=1 at=30",
             "recv 0 took=b q=2 at=40", "recv 0 took=a at=50", "recv 0 took=c at=60"},
            {"receive rule 20", "receive rule 40", "receive rule 30"},
            {"sent 2 (2 bytes), taken 2 (2 bytes), handed off 0, wait p50 0.000030 s p99 0.000040 s max "
             "0.000040 s of 2, 0 unknown, deepest 2",
             "sent 1 (1 byte), taken 1 (1 byte), handed off 0, wait p50 0.000020 s p99 0.000020 s max "
             "0.000020 s "
             "of 1, 0 unknown, deepest 1"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The summary as JSON holds the same counts as its lines, one object a queue, and null for a
// percentile of no wait known.
TEST(ShadowSummary, WritesEachQueueAsAJsonObject) {
  Watched run;
  for (const char* c : {"stand s type=1", "send a type=1 at=10 handed", "recv 0 took=a handoff at=12",
                        "send b type=2 at=20", "send c type=2 at=30", "recv 2 took=b fault at=40",
                        "recv 0 took=s at=50", "recv 0 took=c at=60", "send d type=1 q=2 at=70"})
    run.step(c);
  run.finish();
  // A percentile is the top of its bucket, a 128th of a power of two wide, at most the longest.
  EXPECT_EQ(
      run.summary(true),
      "{\"summary\": [{\"ns\": 1, \"queue\": 1, \"key\": 1, \"sent\": 3, \"sent_bytes\": 3, \"taken\": 4, "
      "\"taken_bytes\": 3, \"taken_undelivered\": 1, \"handed_off\": 1, \"waits_known\": 2, "
      "\"waits_unknown\": 1, "
      "\"wait_p50_ns\": 20095, \"wait_p99_ns\": 30000, \"wait_max_ns\": 30000, \"deepest\": 3, "
      "\"unseen_calls_found\": 0}, {\"ns\": 1, \"queue\": 2, \"key\": 2, \"sent\": 1, \"sent_bytes\": 1, "
      "\"taken\": 0, \"taken_bytes\": 0, \"taken_undelivered\": 0, \"handed_off\": 0, \"waits_known\": 0, "
      "\"waits_unknown\": 0, \"wait_p50_ns\": null, \"wait_p99_ns\": null, \"wait_max_ns\": null, "
      "\"deepest\": 1, \"unseen_calls_found\": 0}]}\n");
}

}  // namespace
