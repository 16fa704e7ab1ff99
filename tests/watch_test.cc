// ipc_watch against real traffic: peers of their own (tests/helpers/msg_peer) and the test
// itself make queues, send, take, copy and remove, and what ipc_watch shows is checked against
// what they did. Each test runs in an IPC namespace of its own, so no other test's traffic can
// reach what ipc_watch shows, and waits for a line of its own making rather than for time.
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/display.h"
#include "common/number.h"
#include "harness.h"
#include "helpers/msg_peer.h"
#include "watch/event.h"

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// One JSON event as the test reads it: the fields it names, as text (a missing one or null
// is "-", the bytes as hex, a hand-off as the sender's pid).
using Event = std::map<std::string, std::string>;

// Each line of `out` parsed by python3's own JSON parser, which fails on anything that is not
// one whole object a line.
std::vector<Event> parse(const std::string& dir, const std::string& out) {
  const std::string script =
      "import base64, json, sys\n"
      "for line in sys.stdin:\n"
      "    d = json.loads(line)\n"
      "    assert isinstance(d, dict) and line.endswith('\\n')\n"
      "    h = d.get('handoff')\n"
      "    d['handoff'] = h['pid'] if h else None\n"
      "    if 'base64' in d: d['bytes'] = base64.b64decode(d['base64'], validate=True).hex()\n"
      "    w = d.pop('wait', None)\n"
      "    if w: d.update({'wait_' + k: v for k, v in w.items()})\n"
      "    show = lambda v: '-' if v is None else v.encode('unicode_escape').decode() if isinstance(v, str) "
      "else str(v)\n"
      "    print('\\t'.join(k + '=' + show(v) for k, v in d.items()\n"
      "                    if k not in ('text', 'escaped', 'base64', 'program_escaped')))\n";
  const Result r = run(command_in(dir, IPCTALK_PYTHON3, {"-c", script}), out, 60s);
  EXPECT_EQ(r.status, 0) << r.description;
  std::vector<Event> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    Event e;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) {
      const std::size_t eq = f.find('=');
      e[f.substr(0, eq)] = f.substr(eq + 1);
    }
    events.push_back(std::move(e));
  }
  return events;
}

std::string field(const Event& e, const std::string& name) {
  const auto at = e.find(name);
  return at == e.end() ? "-" : at->second;
}

// Waits until process `pid` is stopped, as /proc tells.
bool wait_stopped(pid_t pid, Clock::duration timeout) {
  // No event says a stop took: look again after a short nap.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'T') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class Watch : public ProgramTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP()
          << "needs root: ipc_watch traces only with CAP_BPF and CAP_PERFMON, and each test takes an "
             "IPC namespace of its own";
    ASSERT_EQ(unshare(CLONE_NEWIPC | CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
    // The tracer finds its tracepoints in tracefs, which a fresh machine may not have mounted:
    // the test mounts it in a mount namespace of its own, so the machine's mounts stay as they were.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    if (access("/sys/kernel/tracing/events", F_OK) != 0) {
      ASSERT_EQ(mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr), 0)
          << "mount tracefs: " << std::strerror(errno);
    }
    const Result r = run(command("ipc_watch", {"--exact", "--for", "0"}));
    if (r.status != 0) GTEST_SKIP() << "tracing is not allowed here: " << r.err;
  }

  // ipc_watch started with `args`, once it has said it watches.
  // Its JSON carries every text in base64 too, which these tests read.
  std::unique_ptr<Process> watch(std::vector<std::string> args, std::optional<uid_t> uid = {}) {
    if (std::find(args.begin(), args.end(), "--json") != args.end())
      args.insert(args.begin(), {"--encoding", "both"});
    Command c = command("ipc_watch", std::move(args));
    c.uid = uid;
    auto p = std::make_unique<Process>(c);
    EXPECT_TRUE(p->wait_for_error("ipc_watch: watching", 20s * slowdown())) << p->describe();
    return p;
  }

  // A peer run to its end, which must succeed.
  void peer(std::vector<std::string> args) {
    const Result r = run(command(bin("msg_peer"), std::move(args)), {}, 60s);
    ASSERT_EQ(r.status, 0) << r.description;
  }

  // Stops the watch with `signal` once it has shown `needle`; it ends by the signal, having lost
  // nothing, and says what it showed.
  void stop(Process& w, std::string_view needle, int signal = SIGINT) {
    ASSERT_TRUE(w.wait_for_output(needle, 30s * slowdown())) << "never showed " << needle << "\n"
                                                             << w.describe();
    w.kill(signal);
    ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
    EXPECT_EQ(w.status(), 128 + signal) << w.describe();
    EXPECT_THAT(w.err(), HasSubstr(" lost\n")) << w.describe();
    EXPECT_THAT(w.err(), HasSubstr(" 0 lost\n")) << w.describe();
  }
};

// Every message of a long exchange shows exactly once as sent by the sender and once as taken
// by the receiver, every byte of it, each side in its order; those handed straight to the
// waiting receiver name their sender.
TEST_F(Watch, ShowsEveryMessageOfAnExchangeOnceSentAndOnceTaken) {
  constexpr std::size_t kCount = 10000;
  constexpr unsigned kSeed = 7;
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"--json", "--bytes", "8", "q", "--id", id});
  Process receiver(command(bin("msg_peer"), {"receive", id, std::to_string(kCount)}));
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  Process sender(command(bin("msg_peer"), {"send", id, std::to_string(kCount), std::to_string(kSeed)}));
  ASSERT_TRUE(sender.wait_exit(120s)) << sender.describe();
  ASSERT_TRUE(receiver.wait_exit(120s)) << receiver.describe();
  ASSERT_EQ(sender.status(), 0) << sender.describe();
  ASSERT_EQ(receiver.status(), 0) << receiver.describe();
  send(qid, 99, "end");
  stop(*w, "\"type\": 99");
  EXPECT_THAT(w->err(), HasSubstr(std::to_string(2 * kCount + 1) + " events shown, 0 lost\n"));

  std::size_t sent = 0;
  std::size_t taken = 0;
  std::size_t handed = 0;
  std::vector<unsigned long long> sent_at(kCount);
  for (const Event& e : parse(dir_.path(), w->out())) {
    if (field(e, "type") == "99") continue;
    const std::string kind = field(e, "kind");
    const std::size_t& n = kind == "send" ? sent : taken;
    ASSERT_LT(n, kCount) << "more messages shown than passed: " << kind;
    const std::string expected = hex(exchange_text(n, kSeed));
    if (kind == "send") {
      EXPECT_EQ(field(e, "pid"), std::to_string(sender.pid()));
      EXPECT_EQ(field(e, "handoff"), "-");
      sent_at[n] = std::stoull(field(e, "mono_ns"));
    } else {
      ASSERT_EQ(kind, "receive");
      EXPECT_EQ(field(e, "pid"), std::to_string(receiver.pid()));
      EXPECT_EQ(field(e, "asked"), "0");
      const std::string from = field(e, "handoff");
      if (from != "-") {
        EXPECT_EQ(from, std::to_string(sender.pid())) << "a hand-off names another sender";
        EXPECT_EQ(field(e, "wait_how"), "handed off") << "#" << n;
        ++handed;
      } else {
        // Every send was seen and nothing stood before: each wait is known, and is the time
        // from its own send's return to this receive's (none where the receive's came first).
        ASSERT_EQ(field(e, "wait_how"), "rule") << "#" << n << ": " << field(e, "wait_why");
        const unsigned long long at = std::stoull(field(e, "mono_ns"));
        ASSERT_NE(sent_at[n], 0u) << "#" << n << " shown taken before it was shown sent";
        EXPECT_EQ(std::stoull(field(e, "wait_ns")), at > sent_at[n] ? at - sent_at[n] : 0) << "#" << n;
      }
    }
    EXPECT_EQ(field(e, "queue"), id);
    EXPECT_EQ(field(e, "type"), std::to_string(exchange_type(n)));
    EXPECT_EQ(field(e, "size"), std::to_string(exchange_text(n, kSeed).size()));
    ASSERT_EQ(field(e, "bytes"), expected) << kind << " #" << n << " is not the message sent as #" << n;
    ++(kind == "send" ? sent : taken);
  }
  EXPECT_EQ(sent, kCount);
  EXPECT_EQ(taken, kCount);
  EXPECT_GT(handed, 0u) << "the receiver waited, yet no message was handed off";
}

// A message sent while the receiver waits is handed off, and its receive names the sender; one
// that stood on the queue first, taken later, was not.
TEST_F(Watch, NamesTheSenderOfAHandOffOnly) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"--json", "q", "--id", id});
  send(qid, 1, "stood first");
  peer({"receive", id, "1"});
  Process receiver(command(bin("msg_peer"), {"receive", id, "1"}));
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  Process sender(command(bin("msg_peer"), {"text", id, "2", hex("handed off")}));
  ASSERT_TRUE(sender.wait_exit(20s) && receiver.wait_exit(20s)) << receiver.describe();
  stop(*w, "\"handoff\": {", SIGTERM);
  std::vector<Event> receives;
  for (const Event& e : parse(dir_.path(), w->out()))
    if (field(e, "kind") == "receive") receives.push_back(e);
  if (receives.size() < 2) GTEST_FAIL() << "the hand-off's receive was not shown\n" << w->describe();
  EXPECT_EQ(field(receives[0], "bytes"), hex("stood first"));
  EXPECT_EQ(field(receives[0], "handoff"), "-");
  EXPECT_EQ(field(receives[1], "bytes"), hex("handed off"));
  EXPECT_EQ(field(receives[1], "pid"), std::to_string(receiver.pid()));
  EXPECT_EQ(field(receives[1], "handoff"), std::to_string(sender.pid()));
}

// A message's send, its receive, and the test's own clock around each.
struct Timed {
  long type;
  std::string text;
  Clock::time_point before_send, after_send, before_receive, after_receive;
};

// Takes a message as msgrcv's rule `rule` under `flags` picks it, timed; it must be `expect`.
void take_timed(int qid, long rule, int flags, Timed& m) {
  struct {
    long type;
    char text[256];
  } buf{};
  m.before_receive = Clock::now();
  const ssize_t n = msgrcv(qid, &buf, sizeof buf.text, rule, flags | IPC_NOWAIT);
  m.after_receive = Clock::now();
  ASSERT_GE(n, 0) << "msgrcv: " << std::strerror(errno);
  ASSERT_EQ(std::string(buf.text, static_cast<std::size_t>(n)), m.text) << "the kernel took another message";
}

long long ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// Each receive says how long the message it took waited, within what the test itself saw: no
// less than from the end of its send to the start of its receive, no more than from the start
// of its send to the end of its receive. The messages are taken by every kind of rule and out
// of their order, each at least 50 ms after its send and the sends 50 ms apart, so a message
// matched to another's send shows a wait outside its bounds; one that stood before the watch
// is said to be unknown, and one handed off is marked so.
TEST_F(Watch, SaysHowLongEachMessageWaitedWithinWhatTheTestSaw) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  send(qid, 4, "stood before");
  auto w = watch({"--json", "q", "--id", id});
  // Twenty messages of types 1..4 and distinct texts, then taken by these rules, in this order.
  std::vector<Timed> sent;
  for (int i = 0; i < 20; ++i) {
    Timed m{1 + i % 4, "message " + std::to_string(i), {}, {}, {}, {}};
    m.before_send = Clock::now();
    send(qid, m.type, m.text);
    m.after_send = Clock::now();
    sent.push_back(m);
    if (i < 19) std::this_thread::sleep_until(m.after_send + 50ms);
  }
  std::this_thread::sleep_until(sent.back().after_send + 50ms);
  struct Rule {
    long rule;
    int flags;
    int index;  // of the message the kernel's rule picks
  };
  // The one that stood before the watch is type 4: it goes with the first rule that reaches it.
  Timed stood{4, "stood before", {}, {}, {}, {}};
  const std::vector<Rule> rules = {
      {2, 0, 1},  {-1, 0, 0},         {3, MSG_EXCEPT, -1}, {0, 0, 2},  {0, 0, 3},  {4, 0, 7},   {-3, 0, 4},
      {-3, 0, 8}, {1, MSG_EXCEPT, 5}, {2, 0, 9},           {1, 0, 12}, {0, 0, 6},  {-2, 0, 16}, {-2, 0, 13},
      {3, 0, 10}, {4, 0, 11},         {4, 0, 15},          {0, 0, 14}, {0, 0, 17}, {0, 0, 18},  {0, 0, 19}};
  for (const Rule& r : rules) {
    Timed& m = r.index < 0 ? stood : sent[static_cast<std::size_t>(r.index)];
    take_timed(qid, r.rule, r.flags, m);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // One handed off: a receiver waits before it is sent.
  Process receiver(command(bin("msg_peer"), {"receive", id, "1"}));
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  send(qid, 9, "handed off");
  ASSERT_TRUE(receiver.wait_exit(20s)) << receiver.describe();
  stop(*w, "\"handoff\": {");

  std::map<std::string, const Timed*> by_text;
  for (const Timed& m : sent) by_text[hex(m.text)] = &m;
  std::size_t checked = 0;
  bool handed = false;
  for (const Event& e : parse(dir_.path(), w->out())) {
    if (field(e, "kind") != "receive") continue;
    if (field(e, "bytes") == hex("handed off")) {
      EXPECT_EQ(field(e, "wait_how"), "handed off");
      handed = true;
      continue;
    }
    if (field(e, "bytes") == hex("stood before")) {
      EXPECT_EQ(field(e, "wait_how"), "unknown") << "a message older than the watch was given a wait";
      EXPECT_EQ(field(e, "wait_ns"), "-");
      EXPECT_THAT(field(e, "wait_why"), HasSubstr("before the watch"));
      continue;
    }
    const auto at = by_text.find(field(e, "bytes"));
    ASSERT_NE(at, by_text.end()) << "a receive of bytes never sent: " << field(e, "bytes");
    const Timed& m = *at->second;
    EXPECT_EQ(field(e, "wait_how"), "rule") << m.text << ": " << field(e, "wait_why");
    const long long waited = std::stoll(field(e, "wait_ns") == "-" ? "-1" : field(e, "wait_ns"));
    EXPECT_GE(waited, ns_between(m.after_send, m.before_receive)) << m.text;
    EXPECT_GE(waited, 50000000) << m.text;
    EXPECT_LE(waited, ns_between(m.before_send, m.after_receive)) << m.text;
    ++checked;
  }
  EXPECT_EQ(checked, sent.size());
  EXPECT_TRUE(handed) << "the hand-off's receive was not shown\n" << w->describe();
}

// Past the most it copies at its start, what stood is still accounted for: each receive of a
// message older than the watch says so, those never copied too, and once they are gone a
// message sent since has its wait again.
TEST_F(Watch, SaysWhichWaitsAreUnknownPastWhatItCopiedAtItsStart) {
  constexpr int kStood = 4096 + 4;
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  for (int i = 0; i < kStood; ++i) send(qid, 1, std::string(1, static_cast<char>('a' + i % 26)));
  auto w = watch({"--json", "--bytes", "0", "q", "--id", id});
  Timed after{2, "sent since", {}, {}, {}, {}};
  after.before_send = Clock::now();
  send(qid, after.type, after.text);
  after.after_send = Clock::now();
  for (int i = 0; i < kStood; ++i) ASSERT_TRUE(receive(qid, 1, 8, 5s).has_value());
  take_timed(qid, 2, 0, after);
  if (::testing::Test::HasFatalFailure()) return;
  stop(*w, "\"type\": 2, \"asked\"");
  std::size_t before = 0;
  std::size_t uncopied = 0;
  std::string last;
  for (const Event& e : parse(dir_.path(), w->out())) {
    if (field(e, "kind") != "receive") continue;
    last = field(e, "wait_how") + " " + field(e, "wait_ns");
    if (field(e, "type") != "1") continue;
    EXPECT_EQ(field(e, "wait_how"), "unknown");
    const std::string why = field(e, "wait_why");
    if (why.find("before the watch") != std::string::npos) {
      EXPECT_NE(field(e, "wait_at_least_ns"), "-");
      ++before;
    } else {
      EXPECT_THAT(why, HasSubstr("than could be copied"));
      ++uncopied;
    }
  }
  EXPECT_EQ(before, 4096u);
  EXPECT_EQ(uncopied, 4u);
  ASSERT_THAT(last, ::testing::StartsWith("rule ")) << "the message sent since has no wait";
  const long long waited = std::stoll(last.substr(5));
  EXPECT_GE(waited, ns_between(after.after_send, after.before_receive));
  EXPECT_LE(waited, ns_between(after.before_send, after.after_receive));
}

// --summary says, per queue and nothing else, what passed and how long it waited: the counts
// and bytes exact, the percentiles and the longest wait within the waits the test saw.
TEST_F(Watch, SummarisesEachQueueAtTheEnd) {
  const int qid = open_queue(dir_.q_key());
  const int other = open_queue(dir_.chat_key());
  const std::string id = std::to_string(qid);
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"--summary", "--count", "22", "q", "--id", id};
    if (json) args.insert(args.begin(), "--json");
    auto w = watch(args);
    send(other, 1, "not this queue");
    ASSERT_TRUE(receive(other, 1, 64, 5s).has_value());
    long long shortest = -1;
    long long longest = 0;
    for (int i = 0; i < 10; ++i) {
      Timed m{1, std::string(static_cast<std::size_t>(i + 1), 'x'), {}, {}, {}, {}};
      m.before_send = Clock::now();
      send(qid, m.type, m.text);
      m.after_send = Clock::now();
      std::this_thread::sleep_until(m.after_send + 50ms);
      take_timed(qid, 0, 0, m);
      if (::testing::Test::HasFatalFailure()) return;
      const long long low = ns_between(m.after_send, m.before_receive);
      const long long high = ns_between(m.before_send, m.after_receive);
      shortest = shortest < 0 ? low : std::min(shortest, low);
      longest = std::max(longest, high);
    }
    Process receiver(command(bin("msg_peer"), {"receive", id, "1"}));
    ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
    send(qid, 1, "handed off");
    ASSERT_TRUE(receiver.wait_exit(20s)) << receiver.describe();
    ASSERT_TRUE(w->wait_exit(20s * slowdown())) << w->describe();
    ASSERT_EQ(w->status(), 0) << w->describe();
    const std::string out = w->out();
    if (!json) {
      EXPECT_THAT(out, ::testing::MatchesRegex(
                           "summary queue " + id +
                           " key 0x[0-9a-f]{8} ns [0-9]+: sent 11 \\(65 bytes\\), taken 11 \\(65 bytes\\), "
                           "handed off 1, wait p50 [0-9.]+ s p99 [0-9.]+ s max [0-9.]+ s of 10, 0 unknown, "
                           "deepest 1\n"));
      continue;
    }
    const std::string script =
        "import json, sys\n"
        "lines = sys.stdin.read().splitlines()\n"
        "assert len(lines) == 1, lines\n"
        "q, = json.loads(lines[0])['summary']\n"
        "print(q['queue'], q['sent'], q['sent_bytes'], q['taken'], q['taken_bytes'], q['handed_off'],\n"
        "      q['waits_known'], q['waits_unknown'], q['deepest'], q['wait_p50_ns'], q['wait_p99_ns'],\n"
        "      q['wait_max_ns'])\n";
    const Result r = run(command_in(dir_.path(), IPCTALK_PYTHON3, {"-c", script}), out, 60s);
    ASSERT_EQ(r.status, 0) << r.description << "\n" << out;
    std::istringstream got(r.out);
    std::string queue;
    unsigned long long n[8] = {};
    long long p50 = 0, p99 = 0, max = 0;
    got >> queue;
    for (auto& v : n) got >> v;
    got >> p50 >> p99 >> max;
    EXPECT_EQ(queue, id);
    EXPECT_EQ(std::vector<unsigned long long>(n, n + 8),
              (std::vector<unsigned long long>{11, 65, 11, 65, 1, 10, 0, 1}));
    for (const long long v : {p50, p99, max}) {
      EXPECT_GE(v, shortest) << r.out;
      EXPECT_LE(v, longest) << r.out;
    }
    EXPECT_LE(p50, p99);
    EXPECT_LE(p99, max);
  }
}

// A page of its own, for a buffer the kernel may not write or one a 32-bit call can name.
struct Page {
  Page(int protection, int flags)
      : at(mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0)) {}
  ~Page() {
    if (at != MAP_FAILED) munmap(at, 4096);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  void* at;
};

// A receive into a buffer it may not write takes the message all the same (the kernel takes it
// off the queue, then fails the copy): the shadow lets it go, so that a later message of the
// same bytes is told by its own send, and the summary counts it taken, not delivered.
TEST_F(Watch, TakesTheMessageOfAReceiveWhoseCopyFailed) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"--json", "q", "--id", id});
  auto lines = watch({"--summary", "--count", "4", "q", "--id", id});
  auto object = watch({"--json", "--summary", "--count", "4", "q", "--id", id});
  Timed first{1, "alike", {}, {}, {}, {}};
  first.before_send = Clock::now();
  send(qid, first.type, first.text);
  first.after_send = Clock::now();
  std::this_thread::sleep_until(first.after_send + 50ms);
  const Page page(PROT_READ, 0);
  ASSERT_NE(page.at, MAP_FAILED) << std::strerror(errno);
  first.before_receive = Clock::now();
  const ssize_t n = msgrcv(qid, page.at, 64, 0, IPC_NOWAIT);
  const int error = errno;
  first.after_receive = Clock::now();
  ASSERT_EQ(n, -1);
  ASSERT_EQ(error, EFAULT) << std::strerror(error);
  Timed second{1, "alike", {}, {}, {}, {}};
  second.before_send = Clock::now();
  send(qid, second.type, second.text);
  second.after_send = Clock::now();
  take_timed(qid, 0, 0, second);
  if (::testing::Test::HasFatalFailure()) return;
  stop(*w, "\"kind\": \"receive\"");
  std::size_t told = 0;
  std::size_t sends = 0;
  for (const Event& e : parse(dir_.path(), w->out())) {
    if (field(e, "kind") == "send" && ++sends == 2) {
      EXPECT_EQ(field(e, "depth"), "1") << "the kernel kept the message whose copy failed";
    }
    const bool refused = field(e, "kind") == "undelivered" && field(e, "call") == "msgrcv";
    if (!refused && field(e, "kind") != "receive") continue;
    const Timed& m = refused ? first : second;
    EXPECT_EQ(field(e, "wait_how"), "rule") << field(e, "wait_why");
    const long long waited = std::stoll(field(e, "wait_ns") == "-" ? "-1" : field(e, "wait_ns"));
    EXPECT_GE(waited, ns_between(m.after_send, m.before_receive)) << (refused ? "refused" : "taken");
    EXPECT_LE(waited, ns_between(m.before_send, m.after_receive)) << (refused ? "refused" : "taken");
    ++told;
  }
  EXPECT_EQ(told, 2u) << w->out();
  for (auto* p : {lines.get(), object.get()}) {
    ASSERT_TRUE(p->wait_exit(20s * slowdown())) << p->describe();
    EXPECT_EQ(p->status(), 0) << p->describe();
  }
  EXPECT_THAT(lines->out(),
              ::testing::MatchesRegex("summary queue " + id +
                                      " key 0x[0-9a-f]{8} ns [0-9]+: sent 2 \\(10 bytes\\), taken 2 "
                                      "\\(5 bytes\\), 1 of them not delivered \\(the receiver's "
                                      "buffer refused them\\), handed off 0, wait p50 .* of 2, 0 "
                                      "unknown, deepest 1\n"));
  EXPECT_THAT(object->out(), HasSubstr("\"taken\": 2, \"taken_bytes\": 5, \"taken_undelivered\": 1,"));
}

// Its shadow of all queues together is bounded: past it, the queue idle longest is let go of,
// and its next receive says so rather than give a wait it no longer knows; once that queue is
// seen empty, a message sent since has its wait again.
TEST_F(Watch, LetsGoOfTheQueueIdleLongestPastItsBound) {
  // Room for the flood, each message counting as a byte, in this test's own namespace.
  {
    std::FILE* limit = std::fopen("/proc/sys/kernel/msgmnb", "w");
    ASSERT_NE(limit, nullptr) << std::strerror(errno);
    std::fputs("1048576\n", limit);
    ASSERT_EQ(std::fclose(limit), 0) << std::strerror(errno);
  }
  const int idle = open_queue(dir_.q_key());
  const int busy = open_queue(dir_.chat_key());
  const std::string id = std::to_string(idle);
  // Every queue followed, so that the flood reaches the shadow; only type 1 shown, so that it
  // does not reach the output.
  auto w = watch({"--json", "--type", "1", "q"});
  send(idle, 1, "idle longest");
  // More empty messages than the shadow holds (32768), onto the other queue.
  const struct { long type = 2; } empty;
  for (int i = 0; i < 32768 + 16; ++i)
    ASSERT_EQ(msgsnd(busy, &empty, 0, IPC_NOWAIT), 0) << "message " << i << ": " << std::strerror(errno);
  ASSERT_TRUE(receive(idle, 1, 64, 5s).has_value());
  Timed since{1, "sent since", {}, {}, {}, {}};
  since.before_send = Clock::now();
  send(idle, since.type, since.text);
  since.after_send = Clock::now();
  take_timed(idle, 0, 0, since);
  if (::testing::Test::HasFatalFailure()) return;
  stop(*w, "\"wait\": {\"how\": \"rule\"");
  std::vector<std::string> waits;
  for (const Event& e : parse(dir_.path(), w->out()))
    if (field(e, "kind") == "receive") waits.push_back(field(e, "wait_how") + " " + field(e, "wait_why"));
  ASSERT_EQ(waits.size(), 2u) << w->out();
  EXPECT_THAT(waits[0], ::testing::StartsWith("unknown ")) << "a wait from a shadow let go of";
  EXPECT_THAT(waits[0], HasSubstr("let go of its shadow of this queue"));
  EXPECT_EQ(waits[1], "rule -") << "no wait once the queue was seen empty";
}

#if defined(__x86_64__)
// Sends as a 32-bit program does, by the entry the tracer does not follow: a call it cannot see.
void send_unseen(int qid, int type, std::string_view text) {
  const Page page(PROT_READ | PROT_WRITE, MAP_32BIT);
  ASSERT_NE(page.at, MAP_FAILED) << std::strerror(errno);
  auto* buf = static_cast<char*>(page.at);
  std::memcpy(buf, &type, sizeof type);  // a 32-bit program's long
  std::memcpy(buf + sizeof type, text.data(), text.size());
  constexpr long kCompatMsgsnd = 400;
  long ret = 0;
  __asm__ volatile("int $0x80"
                   : "=a"(ret)
                   : "a"(kCompatMsgsnd), "b"(static_cast<long>(qid)), "c"(reinterpret_cast<long>(buf)),
                     "d"(static_cast<long>(text.size())), "S"(0L)
                   : "memory");
  ASSERT_EQ(ret, 0) << "the 32-bit msgsnd: " << std::strerror(static_cast<int>(-ret));
}
#endif

// A call it could not see shows in the kernel's count of the queue's messages, which stays apart
// from its shadow's: it says so on a line of its own, once, counts it in the summary, and fails
// by it; once the queue is seen empty, waits are known again.
TEST_F(Watch, SaysCallsItDidNotSeeAndFailsByThem) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "makes its unseen call by the x86 32-bit entry";
#else
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"q", "--id", id});
  auto summary = watch({"--summary", "q", "--id", id});
  send_unseen(qid, 2, "unseen");
  if (::testing::Test::HasFatalFailure()) return;
  // Calls it sees, until the difference has lasted long enough to be no call in flight.
  const Clock::duration patience = std::chrono::seconds(30) * slowdown();
  const auto deadline = Clock::now() + patience;
  bool said = false;
  while (!said && Clock::now() < deadline) {
    send(qid, 1, "seen");
    ASSERT_TRUE(receive(qid, 1, 64, 5s).has_value());
    said = w->wait_for_output("unseen queue", std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(said) << w->describe();
  ASSERT_TRUE(receive(qid, 2, 64, 5s).has_value());
  Timed after{1, "after", {}, {}, {}, {}};
  after.before_send = Clock::now();
  send(qid, after.type, after.text);
  after.after_send = Clock::now();
  take_timed(qid, 0, 0, after);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(w->wait_for_output("\"after\" waited", 20s * slowdown())) << w->describe();
  for (auto* p : {w.get(), summary.get()}) {
    p->kill(SIGINT);
    ASSERT_TRUE(p->wait_exit(20s * slowdown())) << p->describe();
    EXPECT_EQ(p->status(), 1) << p->describe();
    EXPECT_THAT(p->err(), HasSubstr("ipc_watch: calls not seen found 1 time\n")) << p->describe();
    EXPECT_THAT(p->err(), HasSubstr(" 0 lost\n")) << p->describe();
  }
  const std::string out = w->out();
  EXPECT_THAT(
      out, ::testing::ContainsRegex("unseen queue " + id +
                                    " key 0x[0-9a-f]{8} pid \\? uid \\? .*; inferred: the kernel's count of "
                                    "this queue's messages stayed apart from the calls the watch saw"));
  EXPECT_EQ(out.find("unseen queue"), out.rfind("unseen queue")) << "said more than once\n" << out;
  EXPECT_THAT(summary->out(), HasSubstr(", calls not seen found 1 time (the kernel's count of its messages "
                                        "stayed apart)\n"));
#endif
}

// --ns-of follows the namespace of another process: its messages show, this one's do not.
TEST_F(Watch, FollowsTheNamespaceOfAnotherProcess) {
  Process other(command("/usr/bin/unshare", {"--ipc", bin("msg_peer"), "lone", "wait", hex("over there")}));
  // unshare takes its namespace and becomes the peer, which waits for its line.
  ASSERT_TRUE(other.wait_blocked_in(SYS_read, 10s)) << other.describe();
  auto w = watch({"--json", "--ns-of", std::to_string(other.pid())});
  const int qid = open_queue(dir_.q_key());
  send(qid, 1, "right here");
  other.write("go\n");
  ASSERT_TRUE(other.wait_exit(10s)) << other.describe();
  EXPECT_EQ(other.status(), 0) << other.describe();
  ASSERT_TRUE(w->wait_for_output("\"kind\": \"remove\"", 30s * slowdown())) << w->describe();
  // The namespace's last process has ended; namespaces made from now on must not take its place
  // (the kernel gives a freed namespace's number to one made once it has gone).
  for (int i = 0; i < 20; ++i) {
    const Result stranger =
        run(command("/usr/bin/unshare", {"--ipc", bin("msg_peer"), "lone", "-", hex("a stranger")}));
    ASSERT_EQ(stranger.status, 0) << stranger.description;
  }
  send(qid, 2, "after it");
  stop(*w, "\"kind\": \"remove\"");
  struct stat own {};
  ASSERT_EQ(stat("/proc/self/ns/ipc", &own), 0);
  const std::vector<Event> events = parse(dir_.path(), w->out());
  ASSERT_EQ(events.size(), 3u) << w->out();  // made, sent on, removed: over there only, once
  for (const Event& e : events) EXPECT_NE(field(e, "ns"), std::to_string(own.st_ino)) << field(e, "kind");
  EXPECT_EQ(field(events[1], "bytes"), hex("over there"));
}

// A queue's life as others live it: made, copied by position, a message refused, removed with
// what stood on it; each names the process that did it.
TEST_F(Watch, ShowsMakingPeeksRefusalsAndRemovalByWhoDidThem) {
  auto w = watch({"--json", "--bytes", "all"});
  const int qid = open_queue(dir_.chat_key());
  const std::string id = std::to_string(qid);
  for (const char* text : {"first", "second", "third"}) send(qid, 4, text);
  Process peeker(command(bin("msg_peer"), {"--name", hex("peeker"), "peek", id, "1"}));
  ASSERT_TRUE(peeker.wait_exit(20s) && peeker.status() == 0) << peeker.describe();
  // Larger than any message the kernel takes: refused at once, whatever waits.
  Process refused(
      command(bin("msg_peer"), {"--name", hex("refused"), "text", id, "1", hex(std::string(9000, 'x'))}));
  ASSERT_TRUE(refused.wait_exit(20s)) << refused.describe();
  EXPECT_EQ(refused.status(), 1) << refused.describe();
  Process remover(command(bin("msg_peer"), {"--name", hex("remover"), "remove", id}));
  ASSERT_TRUE(remover.wait_exit(20s) && remover.status() == 0) << remover.describe();
  stop(*w, "\"kind\": \"remove\"");

  std::vector<Event> events = parse(dir_.path(), w->out());
  ASSERT_EQ(events.size(), 7u) << w->out();
  const Event& made = events[0];
  EXPECT_EQ(field(made, "kind"), "create");
  EXPECT_EQ(field(made, "pid"), std::to_string(getpid()));
  EXPECT_EQ(field(made, "queue"), id);
  EXPECT_EQ(field(made, "key"), std::to_string(dir_.chat_key()));
  EXPECT_EQ(field(made, "mode"), "0666");
  EXPECT_EQ(field(events[2], "bytes"), hex("second"));
  const Event& peek = events[4];
  EXPECT_EQ(field(peek, "kind"), "peek");
  EXPECT_EQ(field(peek, "pid"), std::to_string(peeker.pid()));
  EXPECT_EQ(field(peek, "program"), "peeker");
  EXPECT_EQ(field(peek, "position"), "1");
  EXPECT_EQ(field(peek, "type"), "4");
  EXPECT_EQ(field(peek, "bytes"), hex("second"));
  const Event& no = events[5];
  EXPECT_EQ(field(no, "kind"), "refused");
  EXPECT_EQ(field(no, "call"), "msgsnd");
  EXPECT_EQ(field(no, "error"), "EINVAL");
  EXPECT_EQ(field(no, "pid"), std::to_string(refused.pid()));
  EXPECT_EQ(field(no, "size"), "9000");
  const Event& gone = events[6];
  EXPECT_EQ(field(gone, "kind"), "remove");
  EXPECT_EQ(field(gone, "pid"), std::to_string(remover.pid()));
  EXPECT_EQ(field(gone, "program"), "remover");
  EXPECT_EQ(field(gone, "messages"), "3");
  EXPECT_EQ(field(gone, "bytes"), std::to_string(5 + 6 + 5));
  EXPECT_EQ(field(gone, "key"), std::to_string(dir_.chat_key()));
}

// The count of what it showed is in the singular for one only.
TEST_F(Watch, SaysHowManyEventsItShowedInTheSingularForOne) {
  const int qid = open_queue(dir_.q_key());
  for (const int n : {0, 1, 2}) {
    auto w = watch({"q", "--id", std::to_string(qid)});
    for (int i = 1; i <= n; ++i) send(qid, 1, "counted " + std::to_string(i));
    stop(*w, n == 0 ? "" : "counted " + std::to_string(n));
    const std::string shown = std::to_string(n) + (n == 1 ? " event" : " events");
    EXPECT_THAT(w->err(), ::testing::EndsWith("ipc_watch: " + shown + " shown, 0 lost\n")) << w->describe();
  }
}

// A receive whose record came before its send's is held for it and has its wait, and every
// later call of its thread waits behind it: each thread shows in the order of its calls. The
// case is made by the peer's race, a receive a little later each time after its send began,
// beside watches attached first: each reads a long send's text as the send returns, before this
// watch records it, so that some receives return and are recorded first.
TEST_F(Watch, ShowsEachThreadInItsOrderWhenReceivesComeBeforeTheirSends) {
  constexpr int kAhead = 8;
  constexpr int kTrials = 800;  // each send a long text, shown whole in base64
  const int qid = open_queue(dir_.q_key());
  const int back = open_queue(dir_.chat_key());
  std::vector<std::unique_ptr<Process>> ahead;
  ahead.reserve(kAhead);
  for (int i = 0; i < kAhead; ++i)
    ahead.push_back(std::make_unique<Process>(command("ipc_watch", {"--summary", "--buffer", "1024", "q"})));
  for (auto& p : ahead)
    ASSERT_TRUE(p->wait_for_error("ipc_watch: watching", 20s * slowdown())) << p->describe();
  auto w = watch({"--json", "--bytes", "1", "q"});
  peer({"race", std::to_string(qid), std::to_string(back), std::to_string(kTrials)});
  send(qid, 99, "end");
  stop(*w, "\"type\": 99");
  for (auto& p : ahead) {
    p->kill(SIGTERM);
    ASSERT_TRUE(p->wait_exit(20s * slowdown())) << p->describe();
  }

  std::map<std::string, unsigned long long> last;  // by thread
  std::vector<Event> sent;
  std::vector<Event> taken;
  for (const Event& e : parse(dir_.path(), w->out())) {
    const unsigned long long at = std::stoull(field(e, "mono_ns"));
    const std::string tid = field(e, "tid");
    ASSERT_GT(at, last[tid]) << "thread " << tid << "'s calls shown out of their order";
    last[tid] = at;
    if (field(e, "type") != "1") continue;
    (field(e, "kind") == "send" ? sent : taken).push_back(e);
  }
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kTrials));
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kTrials));
  int early = 0;
  for (int i = 0; i < kTrials; ++i) {
    if (field(taken[i], "handoff") != "-") continue;
    EXPECT_EQ(field(taken[i], "wait_how"), "rule") << "#" << i << ": " << field(taken[i], "wait_why");
    if (std::stoull(field(taken[i], "mono_ns")) < std::stoull(field(sent[i], "mono_ns"))) ++early;
  }
  if (early == 0) GTEST_SKIP() << "no receive returned before its send here: the order held, but untried";
}

// A call that failed part-way says what the kernel did: a receive that took a message and could
// not copy it out took it all the same, and a wait broken off by a stop was restarted, which no
// program sees, as soon as the kernel went back into it. A refused send queued nothing, and
// shows no bytes as if sent.
TEST_F(Watch, SaysWhatACallThatFailedPartWayDidAndNoBytesOfARefusedSend) {
  auto lines = watch({"--quiet-polls", "--bytes", "all", "q"});
  auto json = watch({"--json", "--quiet-polls", "--bytes", "all", "q"});
  auto errors = watch({"--json", "--errors", "q"});
  const int qid = open_queue(dir_.chat_key());
  const std::string id = std::to_string(qid);
  Process refused(command(bin("msg_peer"), {"text", id, "1", hex(std::string(9000, 'x'))}));
  ASSERT_TRUE(refused.wait_exit(20s)) << refused.describe();
  EXPECT_EQ(refused.status(), 1) << refused.describe();
  send(qid, 3, "lost");
  peer({"unfilled", id});
  EXPECT_FALSE(receive(qid, 0, 100, 0s)) << "the message the kernel could not deliver is still queued";
  Process receiver(command(bin("msg_peer"), {"receive", id, "1"}));
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  receiver.kill(SIGSTOP);
  ASSERT_TRUE(wait_stopped(receiver.pid(), 10s)) << receiver.describe();
  receiver.kill(SIGCONT);
  // Told at the restarted call's start, before its own end.
  ASSERT_TRUE(json->wait_for_output("\"interrupted\"", 20s * slowdown())) << json->describe();
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  send(qid, 4, "after");
  ASSERT_TRUE(receiver.wait_exit(20s)) << receiver.describe();
  EXPECT_EQ(receiver.status(), 0) << receiver.describe();
  stop(*lines, "\"after\"");
  stop(*json, "\"after\"");
  stop(*errors, "\"interrupted\"");
  std::vector<std::string> failed;
  for (const Event& e : parse(dir_.path(), errors->out())) failed.push_back(field(e, "kind"));
  EXPECT_EQ(failed, (std::vector<std::string>{"refused", "undelivered", "interrupted"})) << "--errors";

  const std::vector<Event> events = parse(dir_.path(), json->out());
  ASSERT_EQ(events.size(), 7u) << json->out();
  const Event& no = events[1];
  EXPECT_EQ(field(no, "kind"), "refused");
  EXPECT_EQ(field(no, "size"), "9000");
  EXPECT_EQ(field(no, "bytes"), "-") << "a refused send shows bytes";
  EXPECT_EQ(field(events[2], "kind"), "send");
  EXPECT_EQ(field(events[2], "buffer_changed"), "False");
  EXPECT_EQ(field(events[2], "text_unread"), "False");
  const Event& undelivered = events[3];
  EXPECT_EQ(field(undelivered, "kind"), "undelivered");
  EXPECT_EQ(field(undelivered, "call"), "msgrcv");
  EXPECT_EQ(field(undelivered, "error"), "EFAULT");
  EXPECT_EQ(field(undelivered, "bytes"), "-");
  const Event& interrupted = events[4];
  EXPECT_EQ(field(interrupted, "kind"), "interrupted");
  EXPECT_EQ(field(interrupted, "pid"), std::to_string(receiver.pid()));
  EXPECT_EQ(field(interrupted, "errno"), "514");
  EXPECT_EQ(field(interrupted, "error"), "ERESTARTNOHAND");
  EXPECT_EQ(field(interrupted, "then"), "restarted");
  EXPECT_EQ(field(interrupted, "signal"), "-");
  EXPECT_EQ(field(events[6], "kind"), "receive");
  EXPECT_EQ(field(events[6], "pid"), std::to_string(receiver.pid()));

  const std::string out = lines->out();
  EXPECT_THAT(out, HasSubstr(" msgsnd EINVAL (Invalid argument) type 1 of 9000 bytes\n")) << out;
  EXPECT_THAT(out, Not(HasSubstr("xxx"))) << out;
  EXPECT_THAT(out, HasSubstr(" undelivered queue " + id)) << out;
  EXPECT_THAT(out,
              HasSubstr(" msgrcv EFAULT (Bad address): taken off the queue, not delivered asked 0 nowait"))
      << out;
  EXPECT_THAT(out, HasSubstr(" interrupted queue " + id + " key ")) << out;
  EXPECT_THAT(
      out, HasSubstr(" msgrcv broken off by a signal (ERESTARTNOHAND: restarted, no handler ran) asked 0\n"))
      << out;
  EXPECT_THAT(out, Not(HasSubstr("Unknown error"))) << out;
}

// What came of a call a signal broke off, as the program lived it: a handler's signal made the
// call fail with EINTR, which the program saw (for msgsnd and msgrcv whether SA_RESTART is set or
// not: the kernel restarts neither after a handler), and the call it made again shows as its own;
// a fatal signal ended the thread in its call.
TEST_F(Watch, SaysWhatCameOfACallASignalBrokeOff) {
  const struct {
    const char* name;
    const char* call;    // of the peer that waits
    const char* action;  // its SIGUSR1 handler: "plain", "restart"; "-" for none
    int signal;
    const char* then;
  } cases[] = {
      {"a receive and a handler", "receive", "plain", SIGUSR1, "EINTR"},
      {"a receive and a handler under SA_RESTART", "receive", "restart", SIGUSR1, "EINTR"},
      {"a send and a handler", "send", "plain", SIGUSR1, "EINTR"},
      {"a receive and SIGTERM", "receive", "-", SIGTERM, "ended with its thread"},
  };
  auto w = watch({"--json", "q"});
  auto lines = watch({"q"});
  std::vector<std::unique_ptr<Process>> peers;
  std::vector<int> queues;
  for (const auto& c : cases) {
    const int qid = open_queue(IPC_PRIVATE);
    queues.push_back(qid);
    const std::string id = std::to_string(qid);
    const bool send_call = std::strcmp(c.call, "send") == 0;
    if (send_call) {
      // A queue one byte long, full: the peer's send waits.
      set_queue_bytes(qid, 1);
      send(qid, 2, "f");
    }
    auto p = std::make_unique<Process>(std::strcmp(c.action, "-") == 0
                                           ? command(bin("msg_peer"), {"receive", id, "1"})
                                           : command(bin("msg_peer"), {"caught", id, c.call, c.action}));
    ASSERT_TRUE(p->wait_blocked_in(send_call ? SYS_msgsnd : SYS_msgrcv, 10s)) << c.name << p->describe();
    p->kill(c.signal);
    if (c.signal == SIGTERM) {
      ASSERT_TRUE(p->wait_exit(20s)) << c.name << p->describe();
      EXPECT_EQ(p->status(), 128 + SIGTERM) << c.name << p->describe();
    } else {
      ASSERT_TRUE(p->wait_for_output("EINTR\n", 20s)) << c.name << p->describe();
      ASSERT_TRUE(p->wait_blocked_in(send_call ? SYS_msgsnd : SYS_msgrcv, 10s)) << c.name << p->describe();
      // The call made again goes through.
      if (send_call) {
        ASSERT_TRUE(receive(qid, 2, 100, 10s)) << c.name;
      } else {
        send(qid, 3, "again");
      }
      ASSERT_TRUE(p->wait_exit(20s)) << c.name << p->describe();
      EXPECT_EQ(p->status(), 0) << c.name << p->describe();
      EXPECT_EQ(p->out(), "EINTR\n") << c.name << p->describe();
    }
    peers.push_back(std::move(p));
  }
  send(queues.front(), 99, "end");
  stop(*w, "\"type\": 99");
  stop(*lines, " type 99 ");

  const std::vector<Event> events = parse(dir_.path(), w->out());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string pid = std::to_string(peers[i]->pid());
    std::vector<std::string> shown;  // the peer's lines, each its kind, and what came of it
    for (const Event& e : events) {
      if (field(e, "pid") != pid) continue;
      std::string s = field(e, "kind");
      if (s == "interrupted") s += ":" + field(e, "then") + ":" + field(e, "signal");
      shown.push_back(s);
    }
    const std::string then = std::string("interrupted:") + c.then + ":" +
                             (c.signal == SIGTERM ? std::string("-") : std::to_string(c.signal));
    std::vector<std::string> expected{then};
    if (c.signal != SIGTERM) expected.push_back(std::strcmp(c.call, "send") == 0 ? "send" : "receive");
    EXPECT_EQ(shown, expected) << c.name << "\n" << w->out();
  }
  const std::string out = lines->out();
  EXPECT_THAT(out,
              HasSubstr(" msgrcv broken off by a signal (ERESTARTNOHAND: returned EINTR to the program: its "
                        "handler of signal 10 (SIGUSR1) ran) asked 0\n"))
      << out;
  EXPECT_THAT(out,
              HasSubstr(" msgsnd broken off by a signal (ERESTARTNOHAND: returned EINTR to the program: its "
                        "handler of signal 10 (SIGUSR1) ran) type 1 of 1 byte\n"))
      << out;
  EXPECT_THAT(out,
              HasSubstr(" msgrcv broken off by a signal (ERESTARTNOHAND: ended with its thread) asked 0\n"))
      << out;
}

// The order traced records show in, fed through ipc_watch's own shadow and order as records
// come from the kernel in orders a test cannot make on demand: a receive whose send's record has
// not come waits for it, a while at most, and every later record of its thread waits behind it,
// however it is let go; other threads' records are not held, and what is let go at once shows in
// the order it came. Each record shown is written TID@EXIT, and a receive's wait after a colon.
struct OrderCase {
  const char* name;
  std::vector<std::string> records;
  std::vector<std::string> shown;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class WatchOrder : public ProgramTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(WatchOrder, ShowsEachThreadsRecordsInItsOrder) {
  std::string input;
  for (const std::string& r : GetParam().records) input += r + "\n";
  const Result r = run(command(bin("watch_replay"), {"--json", "--order"}), input);
  ASSERT_EQ(r.status, 0) << r.description;
  std::vector<std::string> shown;
  for (const Event& e : parse(dir_.path(), r.out)) {
    std::string s = field(e, "tid") + "@" + field(e, "mono_ns");
    if (field(e, "kind") == "receive") s += ":" + field(e, "wait_how");
    shown.push_back(s);
  }
  EXPECT_EQ(shown, GetParam().shown) << input;
}

// A message sent by thread 1 on queue 0, and its receive by thread 2; a call of a thread on queue 1.
std::string sent_by(int tid, int exit) {
  return "call=msgsnd ret=0 type=1 size=2 text=6869 qid=0 pid=" + std::to_string(tid) +
         " tid=" + std::to_string(tid) + " enter=" + std::to_string(exit - 5) +
         " exit=" + std::to_string(exit);
}
std::string taken_by(int tid, int exit, int qid = 0) {
  return "call=msgrcv ret=2 type=1 size=100 text=6869 qid=" + std::to_string(qid) +
         " pid=" + std::to_string(tid) + " tid=" + std::to_string(tid) +
         " enter=" + std::to_string(exit - 5) + " exit=" + std::to_string(exit);
}
std::string call_by(int tid, long long exit) {
  return "call=msgsnd ret=0 type=9 size=1 text=61 qid=1 pid=" + std::to_string(tid) +
         " tid=" + std::to_string(tid) + " enter=" + std::to_string(exit - 1) +
         " exit=" + std::to_string(exit);
}

INSTANTIATE_TEST_SUITE_P(
    Records, WatchOrder,
    ::testing::Values(
        OrderCase{
            "NothingHeld", {sent_by(1, 10), taken_by(2, 20), call_by(2, 30)}, {"1@10", "2@20:rule", "2@30"}},
        OrderCase{"ItsSendCameAfter",
                  {taken_by(2, 20), call_by(2, 30), call_by(3, 32), sent_by(1, 25), call_by(2, 40)},
                  {"3@32", "1@25", "2@20:rule", "2@30", "2@40"}},
        OrderCase{"TheHoldRanOut",
                  {taken_by(2, 20), call_by(3, 40), call_by(2, 50), "tick 250000019", call_by(3, 60),
                   "tick 250000021", call_by(3, 250000030)},
                  {"3@40", "3@60", "2@20:unknown", "2@50", "3@250000030"}},
        OrderCase{"TheWatchEnded",
                  {taken_by(2, 20), call_by(2, 30), call_by(2, 31)},
                  {"2@20:unknown", "2@30", "2@31"}},
        OrderCase{"TwoThreadsHeldLetGoInTheOrderTheyCame",
                  {taken_by(2, 10), taken_by(3, 12, 2), call_by(2, 14), call_by(3, 16)},
                  {"2@10:unknown", "3@12:unknown", "2@14", "3@16"}},
        OrderCase{"AHeldThreadBehindAnotherHeldReceive",
                  {taken_by(2, 20), taken_by(2, 30, 2), call_by(2, 40), sent_by(1, 25)},
                  {"1@25", "2@20:rule", "2@30:unknown", "2@40"}}),
    CaseName{});

// What came of a call a signal broke off, fed through ipc_watch's own order as the tracer's
// records come: the call is held until its thread's next record tells (a handler's, by the
// kernel's rule for each restart code and SA_RESTART; a restart; the thread's end; or its next
// call), other threads' records are not held behind it, and the record that tells shows no line
// of its own. Where nothing tells, or records were lost between, the line says it is not known.
// Each interrupted line is written TID@EXIT:THEN:SIGNAL:WHY, and the line of text holds `words`.
struct AfterCase {
  const char* name;
  std::vector<std::string> records;
  std::vector<std::string> shown;
  std::string words;
};

void PrintTo(const AfterCase& c, std::ostream* os) { *os << c.name; }

class WatchAfter : public ProgramTest, public ::testing::WithParamInterface<AfterCase> {};

TEST_P(WatchAfter, SaysWhatCameOfACallASignalBrokeOff) {
  std::string input;
  for (const std::string& r : GetParam().records) input += r + "\n";
  const Result r = run(command(bin("watch_replay"), {"--json", "--order"}), input);
  ASSERT_EQ(r.status, 0) << r.description;
  std::vector<std::string> shown;
  for (const Event& e : parse(dir_.path(), r.out)) {
    std::string s = field(e, "tid") + "@" + field(e, "mono_ns");
    if (field(e, "kind") == "interrupted")
      s += ":" + field(e, "then") + ":" + field(e, "signal") + ":" + field(e, "then_why");
    shown.push_back(s);
  }
  EXPECT_EQ(shown, GetParam().shown) << input;
  const Result line = run(command(bin("watch_replay"), {"--order"}), input);
  ASSERT_EQ(line.status, 0) << line.description;
  EXPECT_THAT(line.out, HasSubstr(GetParam().words)) << line.out;
}

// Thread 2's call broken off with `code`, at 10; what the tracer said of it (`after`, a signal's
// handler `sa_flags`), at 11, made after `lost` records were lost.
std::string broken_off(int code, int exit = 10, int lost = 0) {
  return "call=msgrcv ret=-" + std::to_string(code) +
         " size=100 pid=2 tid=2 enter=1 exit=" + std::to_string(exit) + " lost=" + std::to_string(lost);
}
std::string after(int what, int signal = 0, unsigned sa_flags = 0, int lost = 0) {
  return "call=signal type=" + std::to_string(what) + " flags=" + std::to_string(signal) +
         " mode=" + std::to_string(sa_flags) + " pid=2 tid=2 exit=11 lost=" + std::to_string(lost);
}
constexpr int kHandler = WATCH_AFTER_HANDLER;
constexpr int kAgain = WATCH_AFTER_RESTARTED;
constexpr int kEnded = WATCH_AFTER_ENDED;
constexpr unsigned kSaRestart = SA_RESTART;

INSTANTIATE_TEST_SUITE_P(
    Records, WatchAfter,
    ::testing::Values(
        AfterCase{"AHandlerGivesEintr",
                  {broken_off(514), call_by(3, 12), after(kHandler, SIGUSR1), taken_by(2, 20)},
                  {"3@12", "2@10:EINTR:10:-", "2@20"},
                  "(ERESTARTNOHAND: returned EINTR to the program: its handler of signal 10 (SIGUSR1) ran) "
                  "asked 0"},
        AfterCase{"SaRestartDoesNotRestartEveryCall",
                  {broken_off(514), after(kHandler, SIGUSR1, kSaRestart)},
                  {"2@10:EINTR:10:-"},
                  "(ERESTARTNOHAND: returned EINTR to the program"},
        AfterCase{
            "AHandlerUnderSaRestart",
            {broken_off(512), after(kHandler, SIGUSR2, kSaRestart), taken_by(2, 20)},
            {"2@10:restarted after its handler:12:-", "2@20"},
            "(ERESTARTSYS: restarted after its handler of signal 12 (SIGUSR2) ran under SA_RESTART) asked 0"},
        AfterCase{"AHandlerWithoutSaRestart",
                  {broken_off(512), after(kHandler, SIGUSR2)},
                  {"2@10:EINTR:12:-"},
                  "(ERESTARTSYS: returned EINTR"},
        AfterCase{"AHandlerBeforeARestartAlways",
                  {broken_off(513), after(kHandler, 40)},
                  {"2@10:restarted after its handler:40:-"},
                  "(ERESTARTNOINTR: restarted after its handler of signal 40 ran) asked 0"},
        AfterCase{"ARestartBlockAndAHandler",
                  {broken_off(516), after(kHandler, SIGALRM)},
                  {"2@10:EINTR:14:-"},
                  "(ERESTART_RESTARTBLOCK: returned EINTR"},
        AfterCase{"ARestartTold",
                  {broken_off(514), after(kAgain), taken_by(2, 20)},
                  {"2@10:restarted:-:-", "2@20"},
                  "(ERESTARTNOHAND: restarted, no handler ran) asked 0"},
        AfterCase{"ItsNextCallWithNothingTold",
                  {broken_off(514), call_by(2, 20)},
                  {"2@10:restarted:-:-", "2@20"},
                  "(ERESTARTNOHAND: restarted, no handler ran)"},
        AfterCase{"ItsThreadEnded",
                  {broken_off(514), after(kEnded)},
                  {"2@10:ended with its thread:-:-"},
                  "(ERESTARTNOHAND: ended with its thread) asked 0"},
        AfterCase{"RecordsLostBetween",
                  {broken_off(514), after(kHandler, SIGUSR1, 0, 1), call_by(2, 20)},
                  {"2@10:not known:-:records were lost", "2@20"},
                  "(ERESTARTNOHAND: what came of it is not known: records were lost) asked 0"},
        AfterCase{"TheWatchEndedFirst",
                  {broken_off(514), "tick 9000000000", call_by(3, 30)},
                  {"3@30", "2@10:not known:-:the watch ended first"},
                  "(ERESTARTNOHAND: what came of it is not known: the watch ended first) asked 0"},
        AfterCase{
            "ATellingWithNothingHeld", {after(kHandler, SIGUSR1), call_by(2, 20)}, {"2@20"}, " type 9 "}),
    CaseName{});

// Records the kernel makes only at moments a test cannot choose, shown as ipc_watch shows them:
// the line holds the words and the JSON object the members each case names.
struct ReplayCase {
  const char* name;
  const char* record;
  std::vector<std::string> in_line;
  std::vector<std::string> not_in_line;
  std::vector<std::string> in_json;
  std::vector<std::string> not_in_json;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class WatchReplay : public ProgramTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(WatchReplay, ShowsWhatARecordSaysOfItsBytesAndCall) {
  const ReplayCase& c = GetParam();
  const std::string record = std::string(c.record) + "\n";
  const Result line = run(command(bin("watch_replay")), record);
  ASSERT_EQ(line.status, 0) << line.description;
  for (const std::string& s : c.in_line) EXPECT_THAT(line.out, HasSubstr(s)) << line.description;
  for (const std::string& s : c.not_in_line) EXPECT_THAT(line.out, Not(HasSubstr(s))) << line.description;
  const Result json = run(command(bin("watch_replay"), {"--json"}), record);
  ASSERT_EQ(json.status, 0) << json.description;
  ASSERT_EQ(parse(dir_.path(), json.out).size(), 1u) << json.out;
  for (const std::string& s : c.in_json) EXPECT_THAT(json.out, HasSubstr(s)) << json.description;
  for (const std::string& s : c.not_in_json) EXPECT_THAT(json.out, Not(HasSubstr(s))) << json.description;
}

constexpr const char kChanged[] =
    " (the sender's buffer changed during the call: these are its bytes at the call's start, where the "
    "kernel "
    "took them)";
constexpr const char kUnread[] = " (unread: its bytes could not be read where the kernel took them)";

INSTANTIATE_TEST_SUITE_P(
    Records, WatchReplay,
    ::testing::Values(
        ReplayCase{"ASendAsItWas",
                   "call=msgsnd ret=0 type=2 size=2 text=6869 pid=40 tid=40",
                   {" 2 bytes \"hi\"\n"},
                   {kChanged, kUnread},
                   {"\"buffer_changed\": false", "\"text_unread\": false", "\"base64\": \"aGk=\""},
                   {}},
        ReplayCase{"ASendWhoseBufferChanged",
                   "call=msgsnd ret=0 type=2 size=2 text=6869 text_flags=1 pid=40 tid=40",
                   {std::string(" 2 bytes \"hi\"") + kChanged + "\n"},
                   {kUnread},
                   {"\"buffer_changed\": true", "\"text_unread\": false", "\"base64\": \"aGk=\""},
                   {}},
        ReplayCase{"ASendWhoseBytesWereUnread",
                   "call=msgsnd ret=0 type=2 size=2 text_flags=2 pid=40 tid=40",
                   {std::string(" type 2 2 bytes") + kUnread + "\n"},
                   {"bytes \"", kChanged},
                   {"\"text_unread\": true", "\"size\": 2"},
                   {"\"text\"", "\"base64\"", "\"escaped\""}},
        ReplayCase{"AReceiveWhoseBytesWereUnread",
                   "call=msgrcv ret=5 type=2 size=100 text_flags=2 pid=40 tid=40",
                   {std::string(" 5 bytes") + kUnread},
                   {"bytes \"", kChanged},
                   {"\"text_unread\": true", "\"size\": 5"},
                   {"\"base64\"", "\"buffer_changed\""}},
        ReplayCase{"ARefusedSend",
                   "call=msgsnd ret=-11 type=2 size=2 text=6869 flags=2048 pid=40 tid=40",
                   {" msgsnd EAGAIN (Resource temporarily unavailable) type 2 of 2 bytes\n"},
                   {"\"hi\""},
                   {"\"size\": 2"},
                   {"\"text\"", "\"base64\""}},
        ReplayCase{"AReceiveTakenNotDelivered",
                   "call=msgrcv ret=-14 size=100 pid=40 tid=40",
                   {"undelivered queue 0",
                    " msgrcv EFAULT (Bad address): taken off the queue, not delivered asked 0"},
                   {},
                   {"\"kind\": \"undelivered\"", "\"error\": \"EFAULT\""},
                   {}},
        ReplayCase{"ACopyThatFailedToCopyOut",
                   "call=msgrcv ret=-14 size=100 flags=16384 pid=40 tid=40",
                   {"refused queue 0", " msgrcv EFAULT (Bad address) position 0"},
                   {"taken"},
                   {"\"kind\": \"refused\""},
                   {}},
        ReplayCase{"ACallerInAPidNamespaceOfItsOwn",
                   "call=msgsnd ret=0 type=1 size=2 text=6869 pid=1234 tid=1235 ns_pid=7 ns_tid=8",
                   {" pid 1234 (7 in its namespace) uid 0 "},
                   {},
                   {"\"pid\": 1234, \"tid\": 1235, \"ns_pid\": 7, \"ns_tid\": 8,"},
                   {}},
        ReplayCase{"ACallerNumberedAlikeInItsNamespace",
                   "call=msgsnd ret=0 type=1 size=2 text=6869 pid=40 tid=41 ns_pid=40 ns_tid=41",
                   {" pid 40 uid 0 "},
                   {"in its namespace"},
                   {"\"ns_pid\": 40, \"ns_tid\": 41,"},
                   {}},
        ReplayCase{"ACallerWhoseOwnPidIsNotKnown",
                   "call=msgsnd ret=0 type=1 size=2 text=6869 pid=40 tid=41",
                   {" pid 40 uid 0 "},
                   {"in its namespace"},
                   {"\"ns_pid\": null, \"ns_tid\": null,"},
                   {}}),
    CaseName{});

class WatchWords : public ProgramTest {};

// --pid P follows the process that P names, as the initial PID namespace numbers it or as its
// own namespace does, and the receives it handed off.
TEST_F(WatchWords, FollowsAPidAsEitherNamespaceNumbersIt) {
  const std::string records =
      "call=msgsnd ret=0 type=1 size=1 text=61 pid=1234 tid=1234 ns_pid=7 ns_tid=7\n"
      "call=msgsnd ret=0 type=2 size=1 text=61 pid=7 tid=7\n"
      "call=msgsnd ret=0 type=3 size=1 text=61 pid=50 tid=50 ns_pid=51 ns_tid=51\n"
      "call=msgrcv ret=1 type=4 size=1 text=61 pid=60 tid=60 handoff_pid=7 handoff_tid=7\n";
  const struct {
    const char* pid;
    std::vector<std::string> types;
  } cases[] = {{"7", {"1", "2", "4"}}, {"1234", {"1"}}, {"51", {"3"}}, {"8", {}}};
  for (const auto& c : cases) {
    const Result r = run(command(bin("watch_replay"), {"--json", "--pid", c.pid}), records);
    ASSERT_EQ(r.status, 0) << r.description;
    std::vector<std::string> types;
    for (const Event& e : parse(dir_.path(), r.out)) types.push_back(field(e, "type"));
    EXPECT_EQ(types, c.types) << "--pid " << c.pid;
  }
}

// Every count it writes is a number and its noun, made plural but for one: the bytes of a text,
// its NULs, a queue's limit, what went with a queue, the size of a send refused; over 0, 1 and 2.
TEST_F(WatchWords, CountsInTheSingularForOneOnly) {
  // The words of each piece, joined.
  const auto words = [](std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const std::string_view p : pieces) out += p;
    return out;
  };
  for (const int n : {0, 1, 2}) {
    const std::string c = std::to_string(n);
    const std::string text(static_cast<std::size_t>(n), 'a');
    const std::string nuls = "61" + std::string(2 * static_cast<std::size_t>(n), '0');
    const std::string records = words({"call=msgsnd ret=0 type=1 size=",
                                       c,
                                       " text=",
                                       hex(text),
                                       "\n",
                                       "call=msgsnd ret=0 type=1 size=",
                                       std::to_string(n + 1),
                                       " text=",
                                       nuls,
                                       "\n",
                                       "call=msgctl ret=0 flags=1 qbytes=",
                                       c,
                                       " mode=438\n",
                                       "call=msgctl ret=0 flags=0 qnum=",
                                       c,
                                       " qbytes=",
                                       c,
                                       "\n",
                                       "call=msgsnd ret=-11 type=1 size=",
                                       c,
                                       "\n"});
    const Result r = run(command(bin("watch_replay")), records);
    ASSERT_EQ(r.status, 0) << r.description;
    const std::string bytes = c + (n == 1 ? " byte" : " bytes");
    EXPECT_THAT(r.out, HasSubstr(words({" type 1 ", bytes, " \"", text, "\"\n"}))) << r.out;
    const std::string padded = n == 0 ? "\"a\"\n" : words({"\"a\" and ", c, n == 1 ? " NUL\n" : " NULs\n"});
    EXPECT_THAT(r.out, HasSubstr(padded)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(words({" limit ", bytes, "\n"}))) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr(words({": ", c, n == 1 ? " message, " : " messages, ", bytes, " went with it\n"})))
        << r.out;
    EXPECT_THAT(r.out, HasSubstr(words({" type 1 of ", bytes, "\n"}))) << r.out;
  }
}

// A message of another IPC namespace stays out of the watch of this one and shows, named by its
// namespace, in a watch of all. What is shown is held to the peers' own name, as every other
// namespace of the machine is watched too.
struct NamespaceCase {
  const char* name;
  std::vector<std::string> args;
  bool shown;
};

void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }

class WatchNamespaces : public Watch, public ::testing::WithParamInterface<NamespaceCase> {};

INSTANTIATE_TEST_SUITE_P(Namespaces, WatchNamespaces,
                         ::testing::Values(NamespaceCase{"Own", {}, false},
                                           NamespaceCase{"All", {"--all-namespaces"}, true}),
                         CaseName());

TEST_P(WatchNamespaces, ShowsAnotherNamespacesMessageOnlyWhenAskedForAll) {
  const std::string name = "ns" + std::to_string(getpid());
  std::vector<std::string> args = GetParam().args;
  for (const char* a : {"--json", "--program"}) args.emplace_back(a);
  args.push_back(name);
  auto w = watch(args);
  const Result r = run(command(
      "/usr/bin/unshare", {"--ipc", bin("msg_peer"), "--name", hex(name), "lone", "-", hex("elsewhere")}));
  ASSERT_EQ(r.status, 0) << r.description;
  // Sent after the other namespace's message was, so shown after it where that is shown.
  const int qid = open_queue(dir_.q_key());
  peer({"--name", hex(name), "text", std::to_string(qid), "1", hex("here")});
  const bool came = w->wait_for_output("\"base64\": \"aGVyZQ==\"", 30s * slowdown());  // "here"
  w->kill(SIGINT);
  ASSERT_TRUE(w->wait_exit(20s * slowdown())) << w->describe();
  // A watch of every namespace carries every stranger's calls too: beside one that floods its
  // own queue faster than the watch can take, it rightly loses records, and cannot tell this
  // test's apart.
  if (GetParam().shown && w->err().find(" 0 lost\n") == std::string::npos)
    GTEST_SKIP() << "the machine's other namespaces passed more than a watch of all of them could keep: "
                 << w->err();
  ASSERT_TRUE(came) << "never showed its own message\n" << w->describe();
  EXPECT_EQ(w->status(), 128 + SIGINT) << w->describe();
  EXPECT_THAT(w->err(), HasSubstr(" 0 lost\n")) << w->describe();
  struct stat own {};
  ASSERT_EQ(stat("/proc/self/ns/ipc", &own), 0);
  std::size_t foreign = 0;
  std::size_t here = 0;
  for (const Event& e : parse(dir_.path(), w->out())) {
    if (field(e, "bytes") == hex("here")) {
      ++here;
      EXPECT_EQ(field(e, "ns"), std::to_string(own.st_ino));
    }
    if (field(e, "ns") != std::to_string(own.st_ino)) {
      ++foreign;
      EXPECT_TRUE(GetParam().shown) << "shown from another namespace: " << field(e, "kind");
    }
    if (field(e, "bytes") == hex("elsewhere")) {
      EXPECT_EQ(field(e, "kind"), "send");
    }
  }
  EXPECT_EQ(here, 1u);
  // Made, sent on and removed there.
  if (GetParam().shown) {
    EXPECT_EQ(foreign, 3u) << w->out();
  }
}

// Texts and program names are anyone's: every byte reaches the terminal through the display
// routine, none raw, however long or whatever it is, and the JSON gives every byte back.
struct HostileCase {
  const char* name;
  std::string text;
  std::string program;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string every_byte(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size; ++i) s += static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

class WatchHostile : public Watch, public ::testing::WithParamInterface<HostileCase> {};

INSTANTIATE_TEST_SUITE_P(
    Hostile, WatchHostile,
    ::testing::Values(HostileCase{"TerminalControls",
                                  "\x1b[2J\x1b]0;owned\x07\r\b\x7f\xc2\x9b"
                                  "31m",
                                  "\x1b[31mred\x07"},
                      HostileCase{"InvalidUtf8", "\xff\xfe\xc0\x80\xed\xa0\x80 \xe2\x80\xae reversed",
                                  "\xff\xfe\xc0"},
                      HostileCase{"EightKiBOfEveryByte", every_byte(8192), "tab\there\nline"}),
    CaseName());

// No byte a terminal acts on: but for the newline that ends each line, printable ASCII and
// whole, printable UTF-8 characters only (none of C1 or the bidirectional controls).
void expect_terminal_safe(const std::string& out) {
  for (std::size_t at = 0; at < out.size();) {
    const auto c = static_cast<unsigned char>(out[at]);
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
      ++at;
      continue;
    }
    const ShownPiece p = shown_piece(std::span(out.data() + at, out.size() - at), Escape::kLines);
    ASSERT_TRUE(p.consumed > 1 && p.consumed == p.length) << "a raw byte " << int(c) << " at " << at;
    at += p.consumed;
  }
}

TEST_P(WatchHostile, ShowsTextsAndProgramNamesSafelyAndTheJsonWhole) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto lines = watch({"--bytes", "all", "q", "--id", id});
  auto json = watch({"--json", "--bytes", "all", "q", "--id", id});
  Process sender(
      command(bin("msg_peer"), {"--name", hex(GetParam().program), "text", id, "3", hex(GetParam().text)}));
  ASSERT_TRUE(sender.wait_exit(20s) && sender.status() == 0) << sender.describe();
  stop(*json, "\"kind\": \"send\"");
  stop(*lines, " send ");
  expect_terminal_safe(lines->out());
  // The name and the text as the display routine shows them, quoted.
  const std::string comm = GetParam().program.substr(0, 15);
  char name[128];
  EXPECT_THAT(lines->out(), HasSubstr(std::string(" \"") + shown_name(name, comm.c_str()) + "\" type 3 "));
  std::string text;
  for (std::size_t at = 0; at < GetParam().text.size();) {
    const ShownPiece p =
        shown_piece(std::span(GetParam().text.data() + at, GetParam().text.size() - at), Escape::kQuoted);
    text.append(p.text, p.length);
    at += p.consumed;
  }
  EXPECT_THAT(lines->out(),
              HasSubstr(" " + std::to_string(GetParam().text.size()) + " bytes \"" + text + "\""));
  const std::vector<Event> events = parse(dir_.path(), json->out());
  ASSERT_EQ(events.size(), 1u) << json->out();
  EXPECT_EQ(field(events[0], "bytes"), hex(GetParam().text));
  EXPECT_EQ(field(events[0], "captured"), std::to_string(GetParam().text.size()));
}

// Where it may not trace it says why and samples: every line says so, and what it found new on
// the queue and gone from it shows as a send and a receive by the queue's last sender and
// receiver.
TEST_F(Watch, SamplesWhereItMayNotTraceAndMarksEveryLine) {
  dir_.open_to_all();
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"q", "--id", id}, kNobody);
  EXPECT_THAT(w->err(), HasSubstr("ipc_watch: cannot trace: it lacks CAP_BPF and CAP_PERFMON"));
  EXPECT_THAT(w->err(), HasSubstr("sampling instead"));
  send(qid, 5, "seen by a look");
  ASSERT_TRUE(w->wait_for_output("\"seen by a look\"", 20s)) << w->describe();
  ASSERT_TRUE(receive(qid, 5, 100, 1s).has_value());
  stop(*w, " receive (sampled) ");
  std::istringstream lines(w->out());
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_THAT(line, HasSubstr(" (sampled) ")) << line;
  EXPECT_GE(n, 2u);
  EXPECT_THAT(w->out(), HasSubstr(" send (sampled) queue " + id));
  EXPECT_THAT(w->out(), HasSubstr("pid " + std::to_string(getpid())));
  EXPECT_THAT(w->out(), HasSubstr("inferred: "));
}

// Sampling tells only what happened: a producer faster and a consumer slower than its looks,
// each message of the exchange seen sent at most once and taken at most once, of its own bytes,
// and nothing else but notes that say they are inferred; a queue it may not read is named once
// and what passes on it is said as counted from the kernel's counters only; its summary says
// what it counts; and it says how often it looks, as it did.
TEST_F(Watch, SamplesOnlyWhatHappenedAndSaysWhatItCouldNotSee) {
  constexpr std::size_t kCount = 150;
  constexpr unsigned kSeed = 11;
  dir_.open_to_all();
  const int qid = open_queue(dir_.q_key());
  const int hidden = open_queue(dir_.chat_key(), 0600);
  const std::string id = std::to_string(qid);
  const auto began = Clock::now();
  auto w = watch({"--json", "q"}, kNobody);
  auto summary = watch({"--json", "--summary", "q", "--id", id}, kNobody);
  Process producer(
      command(bin("msg_peer"), {"--every", "2", "send", id, std::to_string(kCount), std::to_string(kSeed)}));
  Process consumer(command(bin("msg_peer"), {"--every", "15", "receive", id, std::to_string(kCount)}));
  for (int i = 0; i < 3; ++i) send(hidden, 1, "not for nobody");
  // Both watches print as the peers go: their pipes are read meanwhile, so that neither waits on
  // a full one.
  const auto ended = [](pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    char state = 'Z';
    if (f != nullptr) {
      if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = 'Z';
      std::fclose(f);
    }
    return state == 'Z';
  };
  const auto by = Clock::now() + std::chrono::seconds(60);
  while (!ended(consumer.pid()) && Clock::now() < by) {
    w->wait_for_output("\x01never", 10ms);
    summary->wait_for_output("\x01never", 10ms);
  }
  ASSERT_TRUE(producer.wait_exit(60s) && producer.status() == 0) << producer.describe();
  ASSERT_TRUE(consumer.wait_exit(60s) && consumer.status() == 0) << consumer.describe();
  send(qid, 9, "the end");
  ASSERT_TRUE(summary->wait_for_error("ipc_watch: watching", 1s));
  stop(*w, "the end");
  const auto lasted = Clock::now() - began;
  summary->kill(SIGINT);
  ASSERT_TRUE(summary->wait_exit(20s)) << summary->describe();

  std::map<std::string, std::size_t> sent_once;
  for (std::size_t i = 0; i < kCount; ++i) sent_once[hex(exchange_text(i, kSeed))] = 0;
  std::map<std::string, std::size_t> taken_once = sent_once;
  std::size_t counted = 0;
  for (const Event& e : parse(dir_.path(), w->out())) {
    const std::string kind = field(e, "kind");
    EXPECT_EQ(field(e, "sampled"), "True") << w->out();
    if (field(e, "queue") == std::to_string(hidden)) {
      EXPECT_EQ(kind, "unseen");
      EXPECT_THAT(field(e, "inferred"), ::testing::StartsWith("counted from the kernel's counters only"));
      ++counted;
      continue;
    }
    if (kind == "send" || kind == "receive") {
      if (field(e, "bytes") == hex("the end")) continue;
      auto& once = kind == "send" ? sent_once : taken_once;
      const auto at = once.find(field(e, "bytes"));
      ASSERT_NE(at, once.end()) << "a " << kind << " of bytes never sent: " << field(e, "bytes");
      EXPECT_EQ(++at->second, 1u) << "a message " << kind << " twice: " << field(e, "bytes");
      EXPECT_THAT(field(e, "inferred"), Not(HasSubstr("alike"))) << "no two messages are alike";
    } else {
      EXPECT_EQ(kind, "unseen") << w->out();
      EXPECT_NE(field(e, "inferred"), "-");
    }
  }
  // The producer outpaces the looks and the consumer lags them: each message stands a while,
  // but the first may be handed straight to the waiting consumer.
  std::size_t sent = 0, taken = 0;
  for (const auto& [bytes, n] : sent_once) sent += n;
  for (const auto& [bytes, n] : taken_once) taken += n;
  EXPECT_GE(sent, kCount - 2);
  EXPECT_GE(taken, kCount - 2);
  EXPECT_GE(counted, 1u) << w->out();
  char unreadable[200];
  std::snprintf(
      unreadable, sizeof unreadable,
      "ipc_watch: queue %d (key %s) may not be read here (Permission denied): its messages cannot be "
      "copied, and what passes on it is counted from the kernel's counters only\n",
      hidden, key_text(dir_.chat_key()).text);
  EXPECT_THAT(w->err(), HasSubstr(unreadable));
  EXPECT_EQ(w->err().find(unreadable), w->err().rfind(unreadable));

  // How often it looked: the looks it counts, one every so many ms, fill the time it ran.
  unsigned long long looks = 0;
  double every_ms = 0, longest_ms = 0;
  const std::size_t said = w->err().find("ipc_watch: sampled: ");
  ASSERT_NE(said, std::string::npos) << w->err();
  ASSERT_EQ(std::sscanf(w->err().c_str() + said,
                        "ipc_watch: sampled: %llu looks, one every %lf ms (the longest gap %lf ms)", &looks,
                        &every_ms, &longest_ms),
            3)
      << w->err();
  const double ran_ms = std::chrono::duration<double, std::milli>(lasted).count();
  EXPECT_GE(every_ms, 10);
  EXPECT_LE((looks - 1) * every_ms, ran_ms * 1.01) << w->err();
  EXPECT_GE(looks * every_ms * 2, ran_ms - 2000) << w->err();
  EXPECT_THAT(
      summary->err(),
      HasSubstr(
          "ipc_watch: the summary counts the messages its looks found sent and taken, and the deepest a "
          "look found a queue; those sent and taken between two looks, and every wait, are not in it\n"));
  const std::string script =
      "import json, sys\n"
      "q = json.loads(sys.stdin.read())['summary'][0]\n"
      "print(q['sent'], q['taken'], q['deepest'] > 10)\n";
  const Result r = run(command_in(dir_.path(), IPCTALK_PYTHON3, {"-c", script}), summary->out(), 60s);
  ASSERT_EQ(r.status, 0) << r.description << summary->describe();
  unsigned long long summary_sent = 0, summary_taken = 0;
  char deep[8] = {};
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%llu %llu %7s", &summary_sent, &summary_taken, deep), 3) << r.out;
  EXPECT_LE(summary_sent, kCount + 1);
  EXPECT_GE(summary_sent, kCount - 2);
  EXPECT_LE(summary_taken, kCount);
  EXPECT_STREQ(deep, "True") << summary->out();
}

// What a sampled watch shows of each of its ways of telling what moved: a queue deep enough to
// be copied by its ends, taken from at its head and at its tail and sent to; and a shallow one
// of alike messages, where which of them was taken is not known, and the line says so.
TEST_F(Watch, SamplesADeepQueueByItsEndsAndSaysWhenAlikeMessagesMoved) {
  dir_.open_to_all();
  const int deep = open_queue(dir_.q_key());
  const int alike = open_queue(dir_.chat_key());
  char text[16];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(text, sizeof text, "d%04d", i);
    send(deep, 1, text);
  }
  for (int i = 0; i < 3; ++i) send(alike, 1, "same");
  auto w = watch({"--json", "q"}, kNobody);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive(deep, 0, 100, 1s).has_value());
  send(deep, 1, "new one");
  send(deep, 7, "for the tail");
  ASSERT_TRUE(w->wait_for_output("\"for the tail\"", 20s)) << w->describe();
  ASSERT_TRUE(receive(deep, 7, 100, 1s).has_value());
  ASSERT_TRUE(receive(alike, 0, 100, 1s).has_value());
  send(alike, 2, "the end");
  stop(*w, "\"the end\"");
  std::vector<std::string> deep_moves;
  std::vector<std::string> alike_moves;
  for (const Event& e : parse(dir_.path(), w->out())) {
    const std::string kind = field(e, "kind");
    if (kind == "unseen") continue;
    std::string move = kind + " " + field(e, "bytes");
    if (field(e, "queue") == std::to_string(deep)) {
      deep_moves.push_back(move);
    } else {
      alike_moves.push_back(
          move + (field(e, "inferred").find("alike messages stood") != std::string::npos ? " (alike)" : ""));
    }
  }
  std::sort(deep_moves.begin(), deep_moves.end());
  EXPECT_EQ(deep_moves, (std::vector<std::string>{"receive " + hex("d0000"), "receive " + hex("d0001"),
                                                  "receive " + hex("d0002"), "receive " + hex("for the tail"),
                                                  "send " + hex("for the tail"), "send " + hex("new one")}))
      << w->out();
  EXPECT_EQ(alike_moves,
            (std::vector<std::string>{"receive " + hex("same") + " (alike)", "send " + hex("the end")}))
      << w->out();
}

// --exact refuses where it could only sample, saying why: as a plain user, and inside a user
// namespace, where even its root may load nothing.
struct ExactCase {
  const char* name;
  bool as_nobody;
  std::vector<std::string> through;
  const char* why;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class WatchExact : public Watch, public ::testing::WithParamInterface<ExactCase> {};

INSTANTIATE_TEST_SUITE_P(
    Exact, WatchExact,
    ::testing::Values(
        ExactCase{"AsAPlainUser", true, {}, "it lacks CAP_BPF and CAP_PERFMON"},
        ExactCase{"InAUserNamespace",
                  false,
                  {"/usr/bin/unshare", "-U", "-r"},
                  "it runs in a user namespace, where the kernel loads no tracer whatever the capabilities"}),
    CaseName());

TEST_P(WatchExact, RefusesToSampleWhereItMayNotTrace) {
  dir_.open_to_all();
  std::vector<std::string> args = GetParam().through;
  args.push_back(bin("ipc_watch"));
  args.emplace_back("--exact");
  Command c = command(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  if (GetParam().as_nobody) c.uid = kNobody;
  const Result r = run(c);
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_EQ(r.out, "") << r.description;
  EXPECT_EQ(r.err, std::string("ipc_watch: cannot trace: ") + GetParam().why +
                       (GetParam().as_nobody ? " (run it as root, or grant both)" : "") +
                       "; --exact refuses to sample instead\n")
      << r.description;
}

// Each stop signal detaches it and ends it by that signal, after the count of what it showed.
class WatchStops : public Watch, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Stops, WatchStops, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_P(WatchStops, EndsByTheSignalAfterSayingWhatItShowed) {
  const int qid = open_queue(dir_.q_key());
  auto w = watch({"q", "--id", std::to_string(qid)});
  send(qid, 1, "one");
  stop(*w, "\"one\"", GetParam());
  EXPECT_THAT(w->err(), ::testing::EndsWith("ipc_watch: 1 event shown, 0 lost\n"));
}

// Once records were lost, a message that stood across the loss may have been taken by a call
// never seen: its receive says its wait is unknown, and why, rather than match it to its send.
TEST_F(Watch, SaysWaitsUnknownOnceRecordsWereLost) {
  const int qid = open_queue(dir_.q_key());
  const int burst = open_queue(dir_.chat_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"--json", "--bytes", "0", "--buffer", "4"});
  send(qid, 1, "stands across the loss");
  ASSERT_TRUE(w->wait_for_output("\"kind\": \"send\"", 20s * slowdown())) << w->describe();
  Process receiver(command(bin("msg_peer"), {"receive", std::to_string(burst), "3000"}));
  peer({"send", std::to_string(burst), "3000", "1"});
  ASSERT_TRUE(receiver.wait_exit(20s)) << receiver.describe();
  // The reader has caught up once a marker sent now is shown: the next record is kept.
  bool caught_up = false;
  for (int i = 0; i < 100 && !caught_up; ++i) {
    // A size no message of the burst has (those are 1 to 200 bytes), and no marker before.
    const std::string marker(std::size_t{1000} + static_cast<std::size_t>(i), 'm');
    send(burst, 7, marker);
    ASSERT_TRUE(receive(burst, 7, 2048, 5s).has_value());
    caught_up = w->wait_for_output("\"size\": " + std::to_string(marker.size()) + ", \"captured\"",
                                   std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(caught_up) << w->describe();
  ASSERT_TRUE(receive(qid, 1, 64, 5s).has_value());
  w->kill(SIGINT);
  ASSERT_TRUE(w->wait_exit(20s)) << w->describe();
  EXPECT_EQ(w->status(), 1) << "records were lost, yet it did not fail by them\n" << w->describe();
  const std::vector<Event> events = parse(dir_.path(), w->out());
  const auto taken = std::find_if(events.begin(), events.end(), [&](const Event& e) {
    return field(e, "kind") == "receive" && field(e, "queue") == id;
  });
  ASSERT_NE(taken, events.end()) << "the receive after the loss was not shown";
  EXPECT_EQ(field(*taken, "wait_how"), "unknown");
  EXPECT_THAT(field(*taken, "wait_why"), HasSubstr("lost track"));
}

// A stop shows first every call that had ended before it: a record is made before the call
// returns, so the sends the test made before its signal are all shown, none lost.
TEST_F(Watch, ShowsEveryCallThatEndedBeforeItsStop) {
  const int qid = open_queue(dir_.q_key());
  auto w = watch({"--bytes", "0", "q", "--id", std::to_string(qid)});
  for (int i = 0; i < 100; ++i) send(qid, 1 + i, "x");
  w->kill(SIGTERM);
  ASSERT_TRUE(w->wait_exit(20s * slowdown())) << w->describe();
  EXPECT_EQ(w->status(), 128 + SIGTERM) << w->describe();
  EXPECT_THAT(w->err(), ::testing::EndsWith("ipc_watch: 100 events shown, 0 lost\n"));
  const std::string out = w->out();
  std::size_t sends = 0;
  for (std::size_t at = out.find(" send queue "); at != std::string::npos;
       at = out.find(" send queue ", at + 1))
    ++sends;
  EXPECT_EQ(sends, 100u) << out;
  EXPECT_THAT(out, HasSubstr(" type 100 1 byte "));
}

// Events the tracer could not keep are counted, said, and make the status 1 on any ending: a
// burst far larger than a small buffer, read only every few milliseconds. The tracer counts a
// loss as it happens, so once the peers have ended every loss is counted.
TEST_F(Watch, FailsByTheEventsItLost) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"--buffer", "4", "q", "--id", id});
  Process receiver(command(bin("msg_peer"), {"receive", id, "3000"}));
  peer({"send", id, "3000", "1"});
  ASSERT_TRUE(receiver.wait_exit(20s)) << receiver.describe();
  w->kill(SIGINT);
  ASSERT_TRUE(w->wait_exit(20s)) << w->describe();
  EXPECT_EQ(w->status(), 1) << w->describe();
  EXPECT_THAT(w->err(), ::testing::ContainsRegex("ipc_watch: [0-9]+ events? shown, [1-9][0-9]* lost\n$"))
      << w->describe();
}

// What stood at the start is listed as standing, copied by ipc_watch itself; its own copies are
// left out of what it traces, so they show once, as standing, and never as peeks.
TEST_F(Watch, ListsWhatStoodAndLeavesOutItsOwnCopies) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  send(qid, 1, "stood one");
  send(qid, 2, "stood two");
  auto w = watch({"--json", "--standing", "q", "--id", id});
  send(qid, 3, "after");
  stop(*w, "\"kind\": \"send\"");
  const std::vector<Event> events = parse(dir_.path(), w->out());
  ASSERT_EQ(events.size(), 3u) << w->out();
  EXPECT_EQ(field(events[0], "kind"), "standing");
  EXPECT_EQ(field(events[0], "position"), "0");
  EXPECT_EQ(field(events[0], "bytes"), hex("stood one"));
  EXPECT_EQ(field(events[1], "kind"), "standing");
  EXPECT_EQ(field(events[1], "type"), "2");
  EXPECT_EQ(field(events[2], "kind"), "send");
  EXPECT_EQ(field(events[2], "bytes"), hex("after"));
}

// A plain user lists what stands on every queue it may read: one it may not is named once, with
// why, and skipped, and the watch goes on and ends well.
TEST_F(Watch, ListsWhatStandsOnTheQueuesItMayReadAndNamesTheOthers) {
  dir_.open_to_all();
  const int hidden = open_queue(dir_.q_key(), 0600);
  send(hidden, 1, "root's own");
  send(hidden, 1, "root's own too");
  const int open = open_queue(dir_.chat_key());
  send(open, 2, "anyone's");
  Command c = command("ipc_watch", {"--json", "--encoding", "both", "--standing", "--for", "0", "q"});
  c.uid = kNobody;
  const Result r = run(c);
  EXPECT_EQ(r.status, 0) << r.description;
  const std::vector<Event> events = parse(dir_.path(), r.out);
  ASSERT_EQ(events.size(), 1u) << r.description;
  EXPECT_EQ(field(events[0], "kind"), "standing");
  EXPECT_EQ(field(events[0], "queue"), std::to_string(open));
  EXPECT_EQ(field(events[0], "bytes"), hex("anyone's"));
  char line[160];
  std::snprintf(line, sizeof line,
                "ipc_watch: --standing: queue %d (key %s) may not be read here (Permission denied); its 2 "
                "messages are not listed\n",
                hidden, key_text(dir_.q_key()).text);
  EXPECT_THAT(r.err, HasSubstr(line)) << r.description;
  EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.description;
}

// With m it shows who attached which segment and who detached it, with its first bytes when
// asked; a detach of an attachment made before the watch cannot be named, and says so.
TEST_F(Watch, ShowsAttachesAndDetachesOfSegmentsByWhom) {
  const Result before = run(command("seg_writer", {"made before"}));
  ASSERT_EQ(before.status, 0) << before.description;
  dir_.may_remain(dir_.segment_key());
  const int id = shmget(dir_.segment_key(), 0, 0);
  ASSERT_NE(id, -1);
  // An attachment older than the watch, dropped under it.
  void* old = shmat(id, nullptr, SHM_RDONLY);
  ASSERT_NE(old, reinterpret_cast<void*>(-1));
  auto w = watch({"--json", "--detach-bytes", "m", "--key", std::to_string(0) + "x" + [&] {
                    char k[16];
                    std::snprintf(k, sizeof k, "%08x", static_cast<unsigned>(dir_.segment_key()));
                    return std::string(k);
                  }()});
  ASSERT_EQ(shmdt(old), 0);
  const Result reader = run(command("segreader"));
  ASSERT_EQ(reader.status, 0) << reader.description;
  stop(*w, "\"kind\": \"detach\"");
  std::vector<Event> events = parse(dir_.path(), w->out());
  // The old attachment's detach names no segment, so a watch of one key leaves it out.
  ASSERT_EQ(events.size(), 2u) << w->out();
  EXPECT_EQ(field(events[0], "kind"), "attach");
#ifdef IPCTALK_MEMCHECK
  // valgrind runs segreader under a name of its own, and the kernel knows the process by it.
  EXPECT_EQ(field(events[0], "program"), "memcheck-amd64-");
#else
  EXPECT_EQ(field(events[0], "program"), "segreader");
#endif
  EXPECT_EQ(field(events[0], "segment"), std::to_string(id));
  EXPECT_EQ(field(events[1], "kind"), "detach");
  EXPECT_EQ(field(events[1], "segment"), std::to_string(id));
  EXPECT_EQ(field(events[1], "key"), std::to_string(dir_.segment_key()));
  EXPECT_EQ(field(events[1], "bytes").substr(0, 22), hex("made before"));
}

// --blocked lists who sleeps in a queue call when it starts, though that call began before it.
TEST_F(Watch, ListsWhoIsBlockedOnTheQueueAtTheStart) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  Process receiver(command(bin("msg_peer"), {"--name", hex("sleeper"), "receive", id, "1"}));
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  const Result r = run(command("ipc_watch", {"--json", "--blocked", "--count", "1", "q", "--id", id}));
  EXPECT_EQ(r.status, 0) << r.description;
  send(qid, 1, "wake up");
  ASSERT_TRUE(receiver.wait_exit(10s)) << receiver.describe();
  const std::vector<Event> events = parse(dir_.path(), r.out);
  ASSERT_EQ(events.size(), 1u) << r.out;
  EXPECT_EQ(field(events[0], "kind"), "blocked");
  EXPECT_EQ(field(events[0], "call"), "msgrcv");
  EXPECT_EQ(field(events[0], "pid"), std::to_string(receiver.pid()));
  EXPECT_EQ(field(events[0], "program"), "sleeper");
  EXPECT_EQ(field(events[0], "queue"), id);
  EXPECT_EQ(field(events[0], "asked"), "0");
}

// A queue id is a namespace's own: the same id names another queue, of another key, in another
// IPC namespace. A watch of all of them names each blocked receiver's queue by the key it has
// where that receiver sleeps, and says which namespace is not the watch's.
TEST_F(Watch, NamesEachBlockedQueueByTheKeyOfItsOwnNamespace) {
  const key_t here_key = 0x1111;
  const key_t there_key = 0x2222;
  const int qid = open_queue(here_key);
  const std::string name = "bk" + std::to_string(getpid());
  Process here(command(bin("msg_peer"), {"--name", hex(name), "receive", std::to_string(qid), "1"}));
  ASSERT_TRUE(here.wait_blocked_in(SYS_msgrcv, 10s)) << here.describe();
  // A namespace of its own, gone with the receiver: its first queue takes the first id, as the
  // test's own fresh namespace gave its first.
  Process there(command("/usr/bin/unshare",
                        {"--ipc", bin("msg_peer"), "--name", hex(name), "keyed", std::to_string(there_key)}));
  ASSERT_TRUE(there.wait_blocked_in(SYS_msgrcv, 10s)) << there.describe();
  struct stat own {};
  ASSERT_EQ(stat("/proc/self/ns/ipc", &own), 0);
  for (const bool json : {true, false}) {
    // Every namespace of the machine is listed: the test's are told by the peers' own name.
    std::vector<std::string> args = {"--blocked", "--all-namespaces", "--program", name, "--count", "2"};
    if (json) args.insert(args.begin(), "--json");
    const Result r = run(command("ipc_watch", args), {}, 60s);
    // A watch of every namespace reads every call of the machine: another suite's traffic can
    // outrun it, and the records it lost then make its status 1, as they must; that, said so,
    // is no fault of the naming tested here.
    static const std::regex lost_some(R"(ipc_watch: 2 events shown, [1-9][0-9]* lost\n$)");
    EXPECT_TRUE(r.status == 0 || (r.status == 1 && std::regex_search(r.err, lost_some))) << r.description;
    if (!json) {
      for (const auto& [pid, key] : {std::pair{here.pid(), here_key}, std::pair{there.pid(), there_key}}) {
        char words[96];
        std::snprintf(words, sizeof words, " queue %d key %s pid %d ", qid, key_text(key).text, pid);
        const std::size_t at = r.out.find(" pid " + std::to_string(pid) + " ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::size_t start = r.out.rfind('\n', at) + 1;  // npos + 1: the first line
        const std::string line = r.out.substr(start, r.out.find('\n', at) - start);
        EXPECT_THAT(line, HasSubstr(words));
        EXPECT_EQ(line.find(" in IPC namespace ") != std::string::npos, pid == there.pid()) << line;
      }
      continue;
    }
    std::map<std::string, Event> by_pid;
    for (Event& e : parse(dir_.path(), r.out)) by_pid[field(e, "pid")] = std::move(e);
    const Event& a = by_pid[std::to_string(here.pid())];
    const Event& b = by_pid[std::to_string(there.pid())];
    EXPECT_EQ(field(a, "kind"), "blocked") << r.out;
    EXPECT_EQ(field(b, "kind"), "blocked") << r.out;
    EXPECT_EQ(field(a, "queue"), std::to_string(qid));
    EXPECT_EQ(field(b, "queue"), std::to_string(qid));
    EXPECT_EQ(field(a, "key"), std::to_string(here_key));
    EXPECT_EQ(field(b, "key"), std::to_string(there_key));
    EXPECT_EQ(field(a, "ns"), std::to_string(own.st_ino));
    EXPECT_NE(field(b, "ns"), std::to_string(own.st_ino));
    EXPECT_EQ(field(a, "elsewhere"), "False");
    EXPECT_EQ(field(b, "elsewhere"), "True");
  }
  send(qid, 1, "wake up");
  ASSERT_TRUE(here.wait_exit(10s)) << here.describe();
}

// A queue the watch may not read is named by its id alone: its key is unknown, and the line
// says why, rather than naming another.
TEST_F(Watch, SaysWhyABlockedQueuesKeyIsUnknown) {
  const int qid = open_queue(dir_.q_key(), 0622);  // others may send, not read
  set_queue_bytes(qid, 8);
  send(qid, 1, "full now");
  Command c = command(bin("msg_peer"), {"text", std::to_string(qid), "1", hex("wait")});
  c.uid = kNobody;
  Process sender(c);
  ASSERT_TRUE(sender.wait_blocked_in(SYS_msgsnd, 10s)) << sender.describe();
  Command w = command("ipc_watch", {"--blocked", "--count", "1"});
  w.uid = kNobody;
  const Result r = run(w, {}, 60s);
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_THAT(r.out,
              HasSubstr(" queue " + std::to_string(qid) + " key ? pid " + std::to_string(sender.pid())));
  EXPECT_THAT(r.out, HasSubstr("; its queue's key is unknown: msgctl IPC_STAT: Permission denied\n"));
  ASSERT_TRUE(receive(qid, 0, 64, 10s).has_value());
  ASSERT_TRUE(sender.wait_exit(10s)) << sender.describe();
}

// Whether the test's own thread `tid` sleeps in system call `nr`, waited for until `timeout`.
bool thread_sleeps_in(pid_t tid, long nr, Clock::duration timeout) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (const auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    std::ifstream syscall(task + "/syscall");
    long at = -1;
    if (!(syscall >> at) || at != nr) continue;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') return true;
  }
  return false;
}

// A send is shown with the type and text the kernel took at its start, whatever its caller does
// to its buffer while it sleeps on a full queue: rewritten, or unmapped. One the kernel refused
// took no text, and shows none, however large it asked.
struct SentBufferCase {
  const char* name;
  enum { kRewritten, kUnmapped, kRefused } what;
};
class WatchSentBuffer : public Watch, public ::testing::WithParamInterface<SentBufferCase> {};
INSTANTIATE_TEST_SUITE_P(Buffers, WatchSentBuffer,
                         ::testing::Values(SentBufferCase{"Rewritten", SentBufferCase::kRewritten},
                                           SentBufferCase{"Unmapped", SentBufferCase::kUnmapped},
                                           SentBufferCase{"Refused", SentBufferCase::kRefused}),
                         CaseName());

TEST_P(WatchSentBuffer, ShowsTheTypeAndTextTheKernelTookFromTheSender) {
  const SentBufferCase& c = GetParam();
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  const std::string good = "GOOD message";
  constexpr std::size_t kMapped = (std::size_t{1} << 20) + 4096;
  void* const page = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED) << std::strerror(errno);
  auto* buffer = static_cast<char*>(page);
  // Every page touched, so that any of it may be read from the kernel.
  std::memset(buffer, 'x', kMapped);
  const long seven = 7;
  std::memcpy(buffer, &seven, sizeof seven);
  good.copy(buffer + sizeof(long), good.size());
  // The queue holds one message of that size at most: the send sleeps behind the first.
  set_queue_bytes(qid, good.size());
  send(qid, 1, std::string(good.size(), 'f'));
  auto w = watch({"--json", "--bytes", "all", "q", "--id", id});
  std::atomic<pid_t> tid{0};
  int sent = 0;
  int error = 0;
  const std::size_t size = c.what == SentBufferCase::kRefused ? std::size_t{1} << 20 : good.size();
  std::thread sender([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    sent = msgsnd(qid, buffer, size, 0);
    error = errno;
  });
  if (c.what != SentBufferCase::kRefused) {
    while (tid == 0) std::this_thread::yield();
    const bool sleeps = thread_sleeps_in(tid, SYS_msgsnd, 10s);
    if (sleeps && c.what == SentBufferCase::kRewritten) {
      const long evil = 99;
      std::memcpy(buffer, &evil, sizeof evil);
      std::string("EVIL message").copy(buffer + sizeof(long), good.size());
    } else if (sleeps) {
      munmap(page, kMapped);
    }
    receive(qid, 1, 64, 5s);
    sender.join();
    ASSERT_TRUE(sleeps) << "the send never slept on the full queue";
    ASSERT_EQ(sent, 0) << std::strerror(error);
    const std::optional<Message> queued = receive(qid, 0, 64, 5s);
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->type, 7);
    ASSERT_EQ(queued->text, good) << "the kernel queued other bytes than it took at the start";
  } else {
    sender.join();
    ASSERT_EQ(sent, -1);
    ASSERT_EQ(error, EINVAL);
    receive(qid, 1, 64, 5s);
  }
  if (c.what != SentBufferCase::kUnmapped) munmap(page, kMapped);
  send(qid, 3, "end");
  stop(*w, "\"type\": 3");
  const std::vector<Event> events = parse(dir_.path(), w->out());
  const auto at = std::find_if(events.begin(), events.end(), [&](const Event& e) {
    return field(e, "call") == "msgsnd" && field(e, "pid") == std::to_string(getpid()) &&
           field(e, "tid") == std::to_string(tid);
  });
  ASSERT_NE(at, events.end()) << w->out();
  if (c.what == SentBufferCase::kRefused) {
    EXPECT_EQ(field(*at, "kind"), "refused");
    EXPECT_EQ(field(*at, "size"), std::to_string(size));
    EXPECT_EQ(field(*at, "captured"), "-") << "a refused send showed bytes it never sent";
    EXPECT_EQ(field(*at, "bytes"), "-");
    return;
  }
  EXPECT_EQ(field(*at, "kind"), "send");
  EXPECT_EQ(field(*at, "type"), "7");
  EXPECT_EQ(field(*at, "bytes"), hex(good));
}

// A watch of one queue keeps up with it whatever floods the other queues of its namespace: the
// calls on those never reach its buffer. Strangers of another user send and take 8 KiB messages
// on queues of their own as fast as they can while the test passes its round trips.
TEST_F(Watch, FollowsItsQueueAloneWhileStrangersFloodTheirOwn) {
  constexpr int kTrips = 1000;
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  const std::string key = key_text(dir_.q_key()).text;
  auto w = watch({"--summary", "--count", std::to_string(2 * kTrips), "q", "--key", key});
  std::vector<std::unique_ptr<Process>> strangers;
  for (int i = 0; i < 2; ++i) {
    Command c = command(bin("strangers"), {"flood", "120"});
    c.uid = kNobody;
    strangers.push_back(std::make_unique<Process>(c));
  }
  for (auto& s : strangers) ASSERT_TRUE(s->wait_for_output("flooding\n", 10s)) << s->describe();
  for (int i = 0; i < kTrips; ++i) {
    send(qid, 1, "ping");
    ASSERT_TRUE(receive(qid, 1, 64, 5s).has_value());
  }
  ASSERT_TRUE(w->wait_exit(60s * slowdown())) << w->describe();
  for (auto& s : strangers) {
    s->kill(SIGTERM);
    ASSERT_TRUE(s->wait_exit(20s)) << s->describe();
    EXPECT_EQ(s->status(), 0) << s->describe();
  }
  EXPECT_EQ(w->status(), 0) << w->describe();
  EXPECT_THAT(w->err(), ::testing::EndsWith("ipc_watch: 2000 events shown, 0 lost\n")) << w->describe();
  EXPECT_THAT(w->out(),
              ::testing::MatchesRegex("summary queue " + id + " key " + key +
                                      " ns [0-9]+: sent 1000 \\(4000 bytes\\), taken 1000 \\(4000 "
                                      "bytes\\), handed off 0, wait p50 [0-9.]+ s p99 [0-9.]+ s max "
                                      "[0-9.]+ s of 1000, 0 unknown, deepest 1\n"));
}

// Sends one message from a process that is pid 1 of a PID namespace of its own, and gives its
// pid as the test's namespace knows it.
pid_t send_from_pid_namespace(int qid, long type, const std::string& text) {
  struct {
    long type;
    char text[256];
  } m{type, {}};
  std::memcpy(m.text, text.data(), std::min(text.size(), sizeof m.text));
  Pipe told;
  const pid_t child = fork();
  if (child == 0) {
    // Only calls a forked child of a threaded process may make.
    if (unshare(CLONE_NEWPID) != 0) _exit(2);
    const pid_t sender = fork();
    if (sender == 0) _exit(getpid() == 1 && msgsnd(qid, &m, text.size(), 0) == 0 ? 0 : 3);
    if (sender == -1 || write(told.write_end(), &sender, sizeof sender) != sizeof sender) _exit(4);
    int status = 0;
    _exit(waitpid(sender, &status, 0) == sender && WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  }
  EXPECT_NE(child, -1) << std::strerror(errno);
  told.close_write();
  pid_t sender = -1;
  if (read(told.read_end(), &sender, sizeof sender) != sizeof sender) sender = -1;
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the sender in its PID namespace failed: " << status;
  return sender;
}

// A watch that runs in a PID namespace of its own, where its pid is not the machine's, still
// knows its own copies of what stood and leaves them out, and shows the calls of a process of
// another PID namespace, named by the pid the watch's namespace knows it by.
TEST_F(Watch, KnowsItsOwnCallsAndOthersAcrossPidNamespaces) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  send(qid, 1, "stood one");
  send(qid, 2, "stood two");
  Process w(
      command("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", bin("ipc_watch"), "--json",
                                   "--encoding", "both", "--standing", "--count", "3", "q", "--id", id}));
  ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();
  const pid_t sender = send_from_pid_namespace(qid, 3, "from a PID namespace");
  ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
  EXPECT_EQ(w.status(), 0) << w.describe();
  const std::vector<Event> events = parse(dir_.path(), w.out());
  ASSERT_EQ(events.size(), 3u) << w.out();
  EXPECT_EQ(field(events[0], "kind"), "standing");
  EXPECT_EQ(field(events[1], "kind"), "standing");
  EXPECT_EQ(field(events[2], "kind"), "send") << "its own copy shown as another's peek";
  EXPECT_EQ(field(events[2], "pid"), std::to_string(sender));
  EXPECT_EQ(field(events[2], "bytes"), hex("from a PID namespace"));
}

// The tracer's buffer is the kernel's memory: a size past its cap is a usage error that names
// the cap.
TEST_F(Watch, RefusesABufferPastItsCap) {
  for (const char* kib : {"524288", "2097152", "3"}) {
    const Result r = run(command("ipc_watch", {"--buffer", kib, "--for", "0"}));
    EXPECT_EQ(r.status, 2) << r.description;
    EXPECT_THAT(r.err,
                ::testing::StartsWith(std::string("ipc_watch: --buffer takes KiB, a power of two from 4 to "
                                                  "262144 (256 MiB), not '") +
                                      kib + "'\nusage: "))
        << r.description;
    EXPECT_EQ(r.out, "");
  }
}

// A receive that was already waiting when the watch began, whose start it never saw, is shown
// when it takes its message, with the sender that handed it over.
TEST_F(Watch, ShowsAReceiveThatWaitedSinceBeforeItsStart) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  Process receiver(command(bin("msg_peer"), {"receive", id, "1"}));
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  auto w = watch({"--json", "q", "--id", id});
  send(qid, 5, "for the early one");
  ASSERT_TRUE(receiver.wait_exit(10s)) << receiver.describe();
  EXPECT_EQ(receiver.status(), 0) << receiver.describe();
  stop(*w, "\"kind\": \"receive\"");
  const std::vector<Event> events = parse(dir_.path(), w->out());
  ASSERT_EQ(events.size(), 2u) << w->out();
  EXPECT_EQ(field(events[1], "kind"), "receive");
  EXPECT_EQ(field(events[1], "pid"), std::to_string(receiver.pid()));
  EXPECT_EQ(field(events[1], "asked"), "0");
  EXPECT_EQ(field(events[1], "type"), "5");
  EXPECT_EQ(field(events[1], "bytes"), hex("for the early one"));
  EXPECT_EQ(field(events[1], "handoff"), std::to_string(getpid()));
  EXPECT_EQ(field(events[1], "enter_ns"), "0") << "an entry it never saw";
}

// --count ends it with status 0 once it has shown that many, not one more; --for after the time.
TEST_F(Watch, EndsAtItsCountOrItsTime) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  auto w = watch({"--count", "2", "q", "--id", id});
  for (const char* text : {"one", "two", "three"}) send(qid, 1, text);
  ASSERT_TRUE(w->wait_exit(20s)) << w->describe();
  EXPECT_EQ(w->status(), 0) << w->describe();
  EXPECT_THAT(w->out(), HasSubstr("\"two\""));
  EXPECT_THAT(w->out(), Not(HasSubstr("\"three\"")));
  EXPECT_THAT(w->err(), ::testing::EndsWith("ipc_watch: 2 events shown, 0 lost\n"));

  const auto began = Clock::now();
  const Result r = run(command("ipc_watch", {"--for", "0.3"}));
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.out, "") << r.description;
}

// A call of the 32-bit entry (int $0x80), by tests/helpers/compat_peer: its words, and what the
// watch must show of it.
struct Call32 {
  std::vector<std::string> args;  // compat_peer's, or msg_peer's for a native call
  Event shown;                    // the fields its event must have; "pid" is the caller's
  bool native = false;
};

// Without --32-bit a traced watch says it cannot see the calls of 32-bit programs, and a receive
// of a message one sent says its send was not seen; with it, it shows each call made through the
// 32-bit entry as it shows a native call, by i386's numbers and
// through ipc(2), its receives' rules and bytes too: a 4-byte type ahead of the text, a rule
// signed in 32 bits, the version-0 receive's buffer and rule read from user memory. A native
// receive of a 32-bit send knows its send, and so its wait.
TEST_F(Watch, ShowsTheCallsOf32BitProgramsAsAnyOther) {
#if !defined(IPCTALK_HAVE_COMPAT_PEER)
  GTEST_SKIP() << "the 32-bit entry followed is x86-64's (int $0x80), which this machine lacks";
#else
  const auto run32 = [&](const std::vector<std::string>& args, bool native, pid_t* pid) {
    Process p(command(bin(native ? "msg_peer" : "compat_peer"), args));
    EXPECT_TRUE(p.wait_exit(20s * slowdown())) << p.describe();
    EXPECT_EQ(p.status(), 0) << p.describe();
    *pid = p.pid();
    return p.out();
  };
  {
    // Unasked, the send is unseen, and the receive of its message says so.
    const int unseen = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_NE(unseen, -1) << std::strerror(errno);
    auto plain = watch({"--json", "q", "--id", std::to_string(unseen)});
    EXPECT_THAT(plain->err(), HasSubstr("ipc_watch: the calls of 32-bit programs (int $0x80) are not seen: "))
        << plain->describe();
    pid_t taker = 0;
    run32({"send", "direct", std::to_string(unseen), "1", hex("unseen")}, false, &taker);
    run32({"receive", std::to_string(unseen), "1"}, true, &taker);
    msgctl(unseen, IPC_RMID, nullptr);
    if (::testing::Test::HasFailure()) return;
    stop(*plain, "\"pid\": " + std::to_string(taker) + ",");
    // The receive, held a while for its send's record, may show after the removal.
    std::vector<Event> seen = parse(dir_.path(), plain->out());
    ASSERT_EQ(seen.size(), 2u) << plain->describe();
    if (field(seen[0], "kind") == "remove") std::swap(seen[0], seen[1]);
    EXPECT_EQ(field(seen[0], "kind"), "receive");
    EXPECT_EQ(field(seen[0], "wait_how"), "unknown");
    EXPECT_THAT(field(seen[0], "wait_why"), HasSubstr("its send was not seen"));
    EXPECT_EQ(field(seen[1], "kind"), "remove");
  }
  auto w = watch({"--json", "--32-bit"});
  EXPECT_THAT(w->err(), Not(HasSubstr("not seen"))) << w->describe();
  // The helper, not the test, makes the queue under the test's key; whatever stops the test
  // early, the workspace removes it.
  dir_.may_remain(dir_.q_key());
  pid_t pid = 0;
  const std::string direct = run32({"get", "direct", "0"}, false, &pid);
  const pid_t made_direct = pid;
  const std::string by_ipc = run32({"get", "ipc", std::to_string(dir_.q_key())}, false, &pid);
  const pid_t made_by_ipc = pid;
  const std::string q1 = direct.substr(0, direct.find('\n'));
  const std::string q2 = by_ipc.substr(0, by_ipc.find('\n'));
  ASSERT_FALSE(q1.empty() || q2.empty() || q1 == q2) << direct << by_ipc;

  // Each send's bytes have a NUL and a byte past ASCII, so that a text read from the wrong
  // place cannot pass for them; the type shown is then the 4 bytes before the text.
  const std::string a = std::string("one\0\xff", 5), b = "two by ipc", c = "three",
                    d = "\x01"
                        "four",
                    e = "to a native receiver";
  const std::vector<Call32> calls = {
      {{"send", "direct", q1, "2147483647", hex(a)},
       {{"kind", "send"}, {"type", "2147483647"}, {"bytes", hex(a)}}},
      {{"receive", "direct", q1, "0"},
       {{"kind", "receive"},
        {"type", "2147483647"},
        {"asked", "0"},
        {"bytes", hex(a)},
        {"wait_how", "rule"}}},
      {{"send", "ipc", q1, "5", hex(b)}, {{"kind", "send"}, {"type", "5"}, {"bytes", hex(b)}}},
      {{"receive", "kludge", q1, "-6"},
       {{"kind", "receive"}, {"type", "5"}, {"asked", "-6"}, {"bytes", hex(b)}, {"wait_how", "rule"}}},
      {{"send", "direct", q2, "3", hex(c)}, {{"kind", "send"}, {"type", "3"}, {"bytes", hex(c)}}},
      {{"receive", "ipc", q2, "3"},
       {{"kind", "receive"}, {"type", "3"}, {"asked", "3"}, {"bytes", hex(c)}, {"wait_how", "rule"}}},
      {{"send", "ipc", q2, "7", hex(d)}, {{"kind", "send"}, {"type", "7"}, {"bytes", hex(d)}}},
      {{"receive", "ipc", q2, "-7"},
       {{"kind", "receive"}, {"type", "7"}, {"asked", "-7"}, {"bytes", hex(d)}, {"wait_how", "rule"}}},
      {{"send", "direct", q1, "4", hex(e)}, {{"kind", "send"}, {"type", "4"}, {"bytes", hex(e)}}},
      {{"receive", q1, "1"},
       {{"kind", "receive"}, {"type", "4"}, {"asked", "0"}, {"bytes", hex(e)}, {"wait_how", "rule"}},
       true},
      {{"remove", "ipc", q2}, {{"kind", "remove"}, {"call", "msgctl"}, {"messages", "0"}}},
      {{"remove", "direct", q1}, {{"kind", "remove"}, {"call", "msgctl"}, {"messages", "0"}}},
  };
  std::vector<Event> expected = {
      {{"kind", "create"}, {"call", "msgget"}, {"queue", q1}, {"key", "0"}},
      {{"kind", "create"}, {"call", "msgget"}, {"queue", q2}, {"key", std::to_string(dir_.q_key())}}};
  expected[0]["pid"] = std::to_string(made_direct);
  expected[1]["pid"] = std::to_string(made_by_ipc);
  for (const Call32& call : calls) {
    const std::string said = run32(call.args, call.native, &pid);
    if (::testing::Test::HasFailure()) return;
    Event shown = call.shown;
    shown["pid"] = std::to_string(pid);
    shown["queue"] = call.args[call.native ? 1 : 2];
    if (call.args[0] == "receive" && !call.native) {
      EXPECT_EQ(said, shown["type"] + " " + shown["bytes"] + "\n") << "the kernel gave another message";
    }
    expected.push_back(shown);
  }
  stop(*w, "\"pid\": " + std::to_string(pid) + ",");

  const std::vector<Event> events = parse(dir_.path(), w->out());
  ASSERT_EQ(events.size(), expected.size()) << w->describe();
  for (std::size_t i = 0; i < events.size(); ++i)
    for (const auto& [name, value] : expected[i])
      EXPECT_EQ(field(events[i], name), value) << "event " << i << ": " << name;
  if (::testing::Test::HasFailure()) ADD_FAILURE() << w->describe();
#endif
}

// With m and --32-bit it shows the attaches and detaches made through the 32-bit entry, by
// i386's numbers and through ipc(2), whose attach puts its address in user memory: each with
// the segment, the address and the caller, the detach named by the attach's segment.
TEST_F(Watch, ShowsThe32BitEntrysAttachesAndDetaches) {
#if !defined(IPCTALK_HAVE_COMPAT_PEER)
  GTEST_SKIP() << "the 32-bit entry followed is x86-64's (int $0x80), which this machine lacks";
#else
  const int id = make_segment(dir_.segment_key(), 4096, "a segment", 0600);
  auto w = watch({"--json", "--32-bit", "m"});
  std::vector<Event> expected;
  pid_t last = 0;
  for (const char* how : {"direct", "ipc"}) {
    Process p(command(bin("compat_peer"), {"attach", how, std::to_string(id)}));
    ASSERT_TRUE(p.wait_exit(20s * slowdown())) << p.describe();
    ASSERT_EQ(p.status(), 0) << p.describe();
    const std::string at = p.out().substr(0, p.out().find('\n'));
    for (const char* kind : {"attach", "detach"})
      expected.push_back({{"kind", kind},
                          {"segment", std::to_string(id)},
                          {"key", std::to_string(dir_.segment_key())},
                          {"address", at},
                          {"pid", std::to_string(p.pid())}});
    last = p.pid();
  }
  stop(*w, "\"pid\": " + std::to_string(last) + ",");
  const std::vector<Event> events = parse(dir_.path(), w->out());
  ASSERT_EQ(events.size(), expected.size()) << w->describe();
  for (std::size_t i = 0; i < events.size(); ++i)
    for (const auto& [name, value] : expected[i])
      EXPECT_EQ(field(events[i], name), value) << "event " << i << ": " << name;
  if (::testing::Test::HasFailure()) ADD_FAILURE() << w->describe();
#endif
}

// Every number either tool takes is read by one grammar: decimal digits, bounded, a key in
// hexadecimal as ipcs prints it. A blank, a sign, a prefix, an exponent or nothing is refused
// with status 2 and a line that names the option and what was typed.
TEST(Numbers, EveryNumberOfBothToolsIsReadByOneGrammar) {
  Workspace dir;
  struct Option {
    const char* program;
    std::vector<std::string> before;  // the arguments before the number
    std::vector<std::string> after;
    const char* named;  // the option the refusal names
    bool key;
  };
  const Option options[] = {
      {"ipc_watch", {"--ns-of"}, {}, "--ns-of", false},
      {"ipc_watch", {"--type"}, {}, "--type", false},
      {"ipc_watch", {"--pid"}, {}, "--pid", false},
      {"ipc_watch", {"--bytes"}, {}, "--bytes", false},
      {"ipc_watch", {"--buffer"}, {}, "--buffer", false},
      {"ipc_watch", {"--count"}, {}, "--count", false},
      {"ipc_watch", {"--for"}, {}, "--for", false},
      {"ipc_watch", {"q", "--id"}, {}, "--id", false},
      {"ipc_watch", {"q", "--key"}, {}, "--key", true},
      {"ipc_peek", {"-n"}, {"q", "q", "A"}, "-n", false},
      {"ipc_peek", {"--head"}, {"q", "q", "A"}, "--head", false},
      {"ipc_peek", {"q", "--id"}, {}, "--id", false},
      {"ipc_peek", {"q", "--key"}, {}, "--key", true},
  };
  // "0x10" and "1e3" are keys in hexadecimal, and so are taken as keys.
  for (const char* typed : {" 1", "+1", "0x10", "1e3", "", "1 ", "1\t", "-1"}) {
    for (const Option& o : options) {
      const std::string_view t = typed;
      if (o.key && (t == "0x10" || t == "1e3")) continue;
      std::vector<std::string> args = o.before;
      args.emplace_back(typed);
      args.insert(args.end(), o.after.begin(), o.after.end());
      const Result r = run(command_in(dir.path(), o.program, args));
      EXPECT_EQ(r.status, 2) << r.description;
      EXPECT_EQ(r.out, "") << r.description;
      char shown[32];
      const std::string line = r.err.substr(0, r.err.find('\n') + 1);
      EXPECT_THAT(line, ::testing::StartsWith(std::string(o.program) + ": " + o.named + " takes "))
          << r.description;
      EXPECT_THAT(line, ::testing::EndsWith(std::string(", not '") + shown_name(shown, typed) + "'\n"))
          << r.description;
    }
  }
}

// Started in the background by a shell, with SIGINT ignored, a watch leaves it ignored, traced
// or sampled: the Ctrl-C meant for the foreground job does not end it; SIGTERM still does, after
// it said what it showed.
class WatchIgnoringSigint : public Watch, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Sources, WatchIgnoringSigint, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Sampled" : "Traced");
                         });

TEST_P(WatchIgnoringSigint, KeepsASigintIgnoredAtItsStart) {
  const bool sampled = GetParam();
  if (sampled) dir_.open_to_all();
  const int qid = open_queue(dir_.q_key());
  Command c = command("ipc_watch", {"q", "--id", std::to_string(qid)});
  c.ignore_sigint = true;
  if (sampled) c.uid = kNobody;
  Process w(c);
  ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();
  EXPECT_THAT(w.err(), HasSubstr(sampled ? ", sampled every " : ", traced\n")) << w.describe();
  w.kill(SIGINT);
  // Still watching: what is sent after the signal is shown.
  send(qid, 1, "after the ignored signal");
  stop(w, "\"after the ignored signal\"", SIGTERM);
  EXPECT_THAT(w.err(), ::testing::EndsWith("ipc_watch: 1 event shown, 0 lost\n")) << w.describe();
}

// A call names its queue by the key the kernel keeps with it, found from the call's id at any
// depth of the namespace's table: its first slot, the last and first of two nodes, one further
// on, and a slot given out again under a newer id.
TEST_F(Watch, NamesEachQueueByItsKeyAtAnyDepthOfTheTable) {
  constexpr int kQueues = 200;
  std::vector<key_t> keys;
  std::vector<int> ids;
  for (int i = 0; i < kQueues; ++i) {
    keys.push_back(dir_.q_key() + 1 + i);
    ids.push_back(open_queue(keys.back()));
  }
  ASSERT_EQ(msgctl(ids[10], IPC_RMID, nullptr), 0) << std::strerror(errno);
  keys[10] = dir_.q_key() + 1 + kQueues;
  ids[10] = open_queue(keys[10]);
  auto w = watch({"--json"});
  const int picked[] = {0, 10, 63, 64, 65, 199};
  for (const int i : picked) send(ids[i], 1, "x");
  send(ids[0], 99, "end");
  stop(*w, "\"type\": 99");
  std::map<std::string, std::string> key_of;
  for (const Event& e : parse(dir_.path(), w->out()))
    if (field(e, "kind") == "send") key_of[field(e, "queue")] = field(e, "key");
  for (const int i : picked)
    EXPECT_EQ(key_of[std::to_string(ids[i])], std::to_string(keys[i])) << "queue #" << i;
}

}  // namespace

namespace {

// Every line of `err` begins with the program's name, as its diagnostics do.
void expect_each_line_named(const std::string& err, const std::string& program) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
    ASSERT_EQ(err.compare(at, program.size() + 2, program + ": "), 0) << "line " << lines << ":\n"
                                                                      << err.substr(at, 200);
    ASSERT_NE(err.find('\n', at), std::string::npos) << "an unended last line";
    ++lines;
  }
}

// What a failed expectation shows of a run whose standard error runs long: its status and the
// end of that, where the load's account ends.
std::string brief(const Result& r) {
  const std::size_t keep = std::min<std::size_t>(r.err.size(), 4000);
  return "status " + std::to_string(r.status) + ", standard error ending:\n" +
         r.err.substr(r.err.size() - keep);
}

// Where the verifier refuses the tracer (bin/refused/ipc_watch carries one it refuses), it says
// so in one line; under -v or --verbose, libbpf's every message first, down to its debug notes,
// and the verifier's log with its reason, each line after the program's name, then that line.
class WatchVerbose : public Watch, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Refused, WatchVerbose, ::testing::Values("", "-v", "--verbose"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] == '\0'  ? "Quiet"
                                              : info.param[1] == 'v' ? "V"
                                                                     : "Verbose");
                         });

TEST_P(WatchVerbose, SaysTheVerifiersReasonOnlyWhenVerbose) {
  std::vector<std::string> args = {"--exact", "--for", "0"};
  const bool verbose = GetParam()[0] != '\0';
  if (verbose) args.insert(args.begin(), GetParam());
  const Result r = run(command(bin("refused/ipc_watch"), args));
  EXPECT_EQ(r.status, 1) << brief(r);
  EXPECT_EQ(r.out, "") << brief(r);
  const std::string last =
      "ipc_watch: cannot trace: loading the tracer: Permission denied (libbpf: prog 'refused': "
      "BPF program load failed: Permission denied); --exact refuses to sample instead\n";
  if (!verbose) {
    EXPECT_EQ(r.err, last) << brief(r);
    return;
  }
  EXPECT_THAT(r.err, ::testing::EndsWith("\n" + last)) << brief(r);
  expect_each_line_named(r.err, "ipc_watch");
  EXPECT_THAT(r.err, HasSubstr("\nipc_watch: libbpf: prog 'refused': -- BEGIN PROG LOAD LOG --\n"))
      << brief(r);
  EXPECT_THAT(r.err, ::testing::ContainsRegex("\nipc_watch: R1 invalid mem access '[a-z]+'\n")) << brief(r);
  EXPECT_THAT(r.err, HasSubstr("\nipc_watch: libbpf: CO-RE relocating ")) << "no debug message\n" << brief(r);
}

// Under -v the tracer that loads says the verifier's account of each program it loaded, and
// shows what it shows without.
TEST_F(Watch, SaysTheVerifiersAccountOfEachProgramWhenVerbose) {
  const Result quiet = run(command("ipc_watch", {"--exact", "--for", "0"}));
  const Result r = run(command("ipc_watch", {"-v", "--exact", "--for", "0"}));
  EXPECT_EQ(r.status, 0) << brief(r);
  EXPECT_EQ(r.out, quiet.out) << brief(r);
  expect_each_line_named(r.err, "ipc_watch");
  EXPECT_THAT(r.err, HasSubstr(quiet.err)) << brief(r);
  for (const char* program : {"enter_msgsnd", "exit_msgrcv", "on_waking"})
    EXPECT_THAT(r.err,
                ::testing::ContainsRegex(std::string("\nipc_watch: libbpf: prog '") + program +
                                         "': -- BEGIN PROG LOAD LOG --\nipc_watch: processed [0-9]+ insns"))
        << brief(r);
  EXPECT_THAT(r.err, HasSubstr("\nipc_watch: libbpf: prog 'enter_shmat': skipped loading\n"))
      << "a program it does not load";
  EXPECT_THAT(r.err, Not(HasSubstr("prog 'enter_shmat': -- BEGIN"))) << "a program it does not load";
}

}  // namespace

// ---- One JSON vocabulary ----

namespace {

// Reads the names and types of doc/json.md, then every JSON object a line of its input, and
// prints each name the page lacks and each value of another type than the page gives, then the
// kinds of event seen.
constexpr const char kVocabularyCheck[] =
    "import json, re, sys\n"
    "names = {}\n"
    "for line in open(sys.argv[1]):\n"
    "    m = re.match(r'^\\| `([a-z0-9_]+)` \\| ([a-z|\\\\]+) \\|', line)\n"
    "    if m: names[m.group(1)] = set(m.group(2).replace('\\\\', '').split('|'))\n"
    "assert len(names) > 50, 'the page lists too few names'\n"
    "def type_of(v):\n"
    "    return ('null' if v is None else 'boolean' if isinstance(v, bool) else 'integer' if isinstance(v, "
    "int)\n"
    "            else 'string' if isinstance(v, str) else 'array' if isinstance(v, list)\n"
    "            else 'object' if isinstance(v, dict) else 'other')\n"
    "def walk(v, where):\n"
    "    for x in v if isinstance(v, list) else []: walk(x, where)\n"
    "    for k, x in v.items() if isinstance(v, dict) else []:\n"
    "        if k not in names: print('not on the page:', where + k)\n"
    "        elif type_of(x) not in names[k]: print(where + k, 'is', type_of(x), 'not', "
    "'|'.join(sorted(names[k])))\n"
    "        walk(x, where + k + '.')\n"
    "kinds = set()\n"
    "for line in sys.stdin:\n"
    "    d = json.loads(line)\n"
    "    walk(d, '')\n"
    "    if 'kind' in d: kinds.add(d['kind'])\n"
    "print('kinds', ' '.join(sorted(kinds)))\n";

}  // namespace

// Every object either tool prints, in each of its modes, uses only the names the JSON page
// lists, each with a type the page gives it: a name the code adds or retypes fails here until
// the page says it.
TEST_F(Watch, PrintsOnlyTheNamesAndTypesOfTheJsonPage) {
  dir_.may_remain(dir_.segment_key());  // seg_writer's, for ipc_peek to read
  const int desk = open_queue(dir_.desk_key());
  send(desk, 1, std::string("\x2a\0\0\0\0\0\0\0hello\0\0", 15));
  send(desk, 1, std::string("\x2a\0\0\0\0\0\0\0again\0\0", 15));
  const int qid = open_queue(dir_.q_key());
  send(qid, 1, "standing");
  ASSERT_EQ(run(command("seg_writer", {"text \x1b]0;t\x07"})).status, 0);
  std::string objects;
  const auto take = [&objects](const Result& r) {
    EXPECT_EQ(r.status, 0) << r.description;
    objects += r.out;
  };
  for (const char* encoding : {"text", "base64", "both"}) {
    take(run(command("ipc_peek", {"--json", "--encoding", encoding, "q", "--id", std::to_string(desk)})));
    take(run(command("ipc_peek", {"--json", "--encoding", encoding, "m", "shmfile", "S"})));
  }
  // A peek whose copy fails half-way closes its object with what it copied.
  const Result torn = run(command(bin("no_msg_copy"), {"--fail-from", "1", bin("ipc_peek"), "--json", "q",
                                                       "--id", std::to_string(desk)}));
  EXPECT_EQ(torn.status, 1) << torn.description;
  objects += torn.out;
  take(run(command("ipc_watch", {"--json", "--standing", "--for", "0", "q", "--id", std::to_string(qid)})));
  take(run(command("ipc_watch",
                   {"--json", "--summary", "--standing", "--for", "0", "q", "--id", std::to_string(qid)})));
  const int sleeps_on = open_queue(dir_.chat_key());
  Process receiver(command(bin("msg_peer"), {"receive", std::to_string(sleeps_on), "1"}));
  ASSERT_TRUE(receiver.wait_blocked_in(SYS_msgrcv, 10s)) << receiver.describe();
  take(run(
      command("ipc_watch", {"--json", "--blocked", "--count", "1", "q", "--id", std::to_string(sleeps_on)})));
  send(sleeps_on, 1, "wake up");
  ASSERT_TRUE(receiver.wait_exit(10s)) << receiver.describe();
  // A call of every kind, as the tracer records it.
  const std::string records =
      "call=msgsnd ret=0 type=1 size=2 text=6869 pid=40 tid=40\n"
      "call=msgrcv ret=2 type=1 size=100 text=6869 pid=41 tid=41 handoff_pid=40 handoff_tid=40\n"
      "call=msgrcv ret=2 type=1 size=100 text=6869 flags=16384 pid=41 tid=41\n"
      "call=msgrcv ret=-42 size=100 flags=2048 pid=41 tid=41\n"
      "call=msgsnd ret=-11 type=2 size=2 text=6869 flags=2048 pid=40 tid=40\n"
      "call=msgrcv ret=-14 size=100 pid=40 tid=40\n"
      "call=msgrcv ret=-512 size=100 pid=40 tid=40\n"
      "call=msgget ret=5 qid=5 created=1 mode=0666 pid=40 tid=40\n"
      "call=msgctl ret=0 flags=1 qbytes=100 mode=0600 pid=40 tid=40\n"
      "call=msgctl ret=0 flags=0 qnum=1 qbytes=2 pid=40 tid=40\n"
      "call=shmat ret=0 qid=3 addr=4096 pid=40 tid=40\n"
      "call=shmdt ret=0 addr=4096 text=6869 pid=40 tid=40\n";
  take(run(command(bin("watch_replay"), {"--json"}), records));
  take(run(command(bin("watch_replay"), {"--json", "--order"}), records));
  const Result r = run(
      command_in(dir_.path(), IPCTALK_PYTHON3, {"-c", kVocabularyCheck, IPCTALK_SOURCE_DIR "/doc/json.md"}),
      objects, 60s);
  ASSERT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.out,
            "kinds attach blocked create detach interrupted peek poll receive refused remove send set "
            "standing undelivered\n")
      << objects;
}

// A message's bytes are written once, as --encoding asks, by both tools alike; a word it does
// not know is a usage error.
TEST_F(Watch, WritesEachTextOnceAsTheEncodingAsks) {
  const int qid = open_queue(dir_.q_key());
  send(qid, 1, "hi");
  struct Case {
    std::vector<std::string> encoding;
    bool text, base64;
  };
  const Case cases[] = {{{}, true, false},
                        {{"--encoding", "text"}, true, false},
                        {{"--encoding", "base64"}, false, true},
                        {{"--encoding", "both"}, true, true}};
  const std::pair<const char*, std::vector<std::string>> tools[] = {
      {"ipc_peek", {"--json", "q", "--id", std::to_string(qid)}},
      {"ipc_watch", {"--json", "--standing", "--for", "0", "q", "--id", std::to_string(qid)}}};
  for (const Case& c : cases) {
    for (const auto& [tool, plain] : tools) {
      std::vector<std::string> args = c.encoding;
      args.insert(args.end(), plain.begin(), plain.end());
      const Result r = run(command(tool, args));
      ASSERT_EQ(r.status, 0) << r.description;
      EXPECT_EQ(r.out.find("\"text\": \"hi\"") != std::string::npos, c.text) << r.description;
      EXPECT_EQ(r.out.find("\"base64\": \"aGk=\"") != std::string::npos, c.base64) << r.description;
      EXPECT_EQ(r.out.find("\"escaped\""), std::string::npos) << r.description;
    }
  }
  for (const char* tool : {"ipc_peek", "ipc_watch"}) {
    const Result r = run(command(tool, {"--encoding", "hex", "--json", "q", "--id", std::to_string(qid)}));
    EXPECT_EQ(r.status, 2) << r.description;
    EXPECT_EQ(r.out, "") << r.description;
    EXPECT_THAT(r.err, HasSubstr(std::string(tool) + ": --encoding takes text, base64 or both, not 'hex'"))
        << r.description;
  }
}

namespace {

// Under -v the tracer says, in one line before the verifier's account, which of its two builds it loads
// and why: by the kfunc bpf_rdonly_cast's plain loads where the kernel has it, else by probe
// reads (and always in bin/probe/ipc_watch, which a run of this test names in
// IPCTALK_TRACERS_DIR); quiet, it says nothing of it.
class WatchProbe : public Watch {};

TEST_F(WatchProbe, SaysWhichReadsItsProgramsUseWhenVerbose) {
  const Result quiet = run(command("ipc_watch", {"--exact", "--for", "0"}));
  const Result r = run(command("ipc_watch", {"-v", "--exact", "--for", "0"}));
  ASSERT_EQ(r.status, 0) << brief(r);
  EXPECT_EQ(r.out, quiet.out) << brief(r);
  EXPECT_THAT(quiet.err, Not(HasSubstr("reads the kernel's objects"))) << brief(quiet);
  expect_reads_said(r.err, "ipc_watch", "enter_msgsnd");
}

}  // namespace
