// Fuzz target: what ipc_watch keeps of each queue to match receives to sends. Every record's
// text and type are anyone's, and the kernel's fields may come in any order a busy machine
// makes; whatever comes, a wait said is one the records allow, an unknown one says why, the
// shadow holds no more than was sent, and the summary of it all is one line a queue and JSON
// that parses.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "watch/shadow.h"
#include "watch/summary.h"

namespace {

std::string printed(const Summary& s, bool json) {
  return fuzz::written([&](std::FILE* out) { s.print(out, json); });
}

}  // namespace

// A send seen, as the target itself knows it, to hold each wait said for sure to one of them.
struct Sent {
  unsigned ns = 0;
  int qid = 0;
  std::uint64_t exit_ns = 0;
  long long type = 0;
  std::string text;
};

// Whether a receive `e` told for sure to have waited `ns` took a message sent as it says: its
// type, its bytes (or, cut short under MSG_NOERROR, a longer text), its send's end `ns` before.
bool sent_so(const std::vector<Sent>& sends, const watch_event& e, std::uint64_t ns) {
  const std::string_view got(e.text, e.text_len);
  return std::any_of(sends.begin(), sends.end(), [&](const Sent& s) {
    const bool cut = (e.flags & MSG_NOERROR) != 0 && got.size() < s.text.size();
    // A receive whose copy failed delivered no type and no bytes to tell.
    const bool told = e.ret < 0 || (s.type == e.type && (cut || s.text == got));
    return s.ns == e.ns && s.qid == e.qid && s.exit_ns + ns == e.exit_ns && told;
  });
}

// Each record is 8 bytes: what it is (its high bit: the text is flipped where a weak digest
// would not tell), its queue, its type or rule, its flags and the queue's count after it, how long
// after the last it entered and how long it took,
// its text's length and first byte (the rest of the text is that byte again).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static watch_event e;
  // A third of the runs under bounds small enough to reach: queues let go of, bytes digested.
  const bool small = size > 0 && data[0] % 3 == 0;
  const std::size_t most = small ? 1 + data[0] % 16 : Shadows::kMostMessages;
  const std::size_t most_bytes = small ? data[0] % 64 : Shadows::kMostKeptBytes;
  Shadows shadows(most, most_bytes);
  Summary summary;
  std::vector<Sent> sends;
  std::uint64_t unseen = 0;
  shadows.start(1, (size & 1) != 0, 1000, 2000);
  shadows.copy_ended(3000);
  std::uint64_t clock = 1000;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    const std::uint8_t* r = data + at;
    std::memset(&e, 0, WATCH_EVENT_HEAD);
    e.ns = 1 + (r[1] >> 7);
    e.qid = r[1] & 3;
    e.tid = e.pid = 100 + (r[1] >> 2 & 3);
    const int what = r[0] % 8;
    // Microseconds, or with the high bit tens of milliseconds: past the holds, too.
    clock += (r[4] & 0x80) != 0 ? (r[4] & 0x7fULL) * 10'000'000ULL : r[4] * 1000ULL;
    e.enter_ns = clock;
    e.exit_ns = clock + r[5] * 1000ULL;
    e.found = 1;
    e.key = e.qid + 1;
    e.text_len = std::min<__u32>(r[6], WATCH_TEXT_MAX);
    std::memset(e.text, r[7], e.text_len);
    // Bit 63 of the first word and bits 63 and 34 of the second: two texts a digest that is a
    // mix of words without a key takes as one.
    if ((r[0] & 0x80) != 0 && e.text_len >= 16) {
      e.text[7] = static_cast<char>(e.text[7] ^ 0x80);
      e.text[15] = static_cast<char>(e.text[15] ^ 0x80);
      e.text[12] = static_cast<char>(e.text[12] ^ 0x04);
    }
    e.type = static_cast<long long>(r[2]) - 128;
    e.qnum = r[3] & 0x80 ? 0 : r[3];
    if (what == 7) {
      e.call = WATCH_MSGCTL;
      e.flags = r[3] & 1 ? IPC_RMID : IPC_SET;
    } else if (what == 6) {
      e.call = WATCH_MSGGET;
      e.created = 1;
      e.ret = e.qid;
    } else if (what == 5) {
      // What stood at the start, or that more stood than were copied.
      e.call = WATCH_MSGRCV;
      e.flags = MSG_COPY | IPC_NOWAIT;
      e.ret = e.text_len;
      if (r[3] & 1) {
        shadows.standing_more(e.ns, e.qid, r[3] >> 1);
      } else {
        shadows.standing(e);
      }
      summary.depth(e.ns, e.qid, e.key, true, r[3]);
      continue;
    } else if (what < 3) {
      e.call = WATCH_MSGSND;
      e.size = e.text_len;
      e.ret = r[3] & 0x40 ? -11 : 0;
    } else {
      e.call = WATCH_MSGRCV;
      e.rule = static_cast<long long>(r[2] ^ r[3]) - 128;
      e.flags = (r[3] & 1 ? MSG_EXCEPT : 0) | (r[3] & 2 ? MSG_NOERROR : 0) | (r[3] & 4 ? MSG_COPY : 0);
      // Refused, or taken with its copy to the receiver failed.
      e.ret = r[3] & 0x40 ? (r[3] & 0x20 ? -EFAULT : -42) : e.text_len;
      if (what == 4) {
        e.handoff_pid = e.handoff_tid = 100 + (r[3] >> 3 & 3);
        e.handoff_ns = e.enter_ns + r[7];
      }
    }
    Wait w = shadows.observe(e);
    // A receive whose send has not come is held: tried again now or, at its last chance, said.
    if (w.how == WaitHow::kPending) {
      const bool last = (r[7] & 1) != 0;
      w = shadows.retry(e, last);
      fuzz::require(!last || w.how != WaitHow::kPending, "a last try left a receive pending");
      if (w.how == WaitHow::kPending) w = shadows.retry(e, true);
    }
    const bool took = e.call == WATCH_MSGRCV && (e.ret >= 0 || e.ret == -EFAULT) && (e.flags & MSG_COPY) == 0;
    fuzz::require(took || w.how == WaitHow::kNone, "a wait said for what took no message");
    fuzz::require((w.how == WaitHow::kUnknown) == (w.why != nullptr),
                  "an unknown wait says no why, or a known one does");
    if (w.how == WaitHow::kByRule || w.how == WaitHow::kByBytes) {
      fuzz::require(w.ns <= e.exit_ns - 1000, "a wait longer than the watch");
      // A wait of none may be any send's that ended at or after the receive.
      fuzz::require(w.ns == 0 || sent_so(sends, e, w.ns), "a wait said for sure for a message of other bytes",
                    std::string_view(e.text, e.text_len));
    }
    if (e.call == WATCH_MSGSND && e.ret == 0)
      sends.push_back({e.ns, e.qid, e.exit_ns, e.type, std::string(e.text, e.text_len)});
    fuzz::require(w.at_least_ns <= e.exit_ns, "a wait's least longer than the clock");
    // Calls not seen are found at a send or a receive, counted once each time.
    if (w.unseen_calls) {
      fuzz::require(e.call == WATCH_MSGSND || took, "calls not seen found at a call that moved no message");
      ++unseen;
    }
    fuzz::require(shadows.unseen_calls() == unseen, "calls not seen counted otherwise than found");
    summary.add(e, w);
    fuzz::require(shadows.held() <= most, "the shadows hold more messages than their bound");
    fuzz::require(shadows.kept_bytes() <= most_bytes, "the shadows keep more bytes than their bound");
  }
  const std::string lines = printed(summary, false);
  fuzz::require_safe(lines, U"\n", "the summary is unsafe");
  const std::string object = printed(summary, true);
  std::string why;
  if (!fuzz::parse_json(object, &why))
    fuzz::fail(("the summary's JSON does not parse: " + why).c_str(), object);
  return 0;
}
