// ipc_watch where it may not trace, for any user: its grammar's refusals, its refusal to sample
// under --exact, and the sampler it falls back to, run in a user namespace of the test's own
// (where the kernel loads no tracer whatever the capabilities), so that root's run and a plain
// user's check the same lines.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/display.h"
#include "common/number.h"
#include "harness.h"

namespace {

using namespace harness;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// unshare(1) makes the user namespace and runs ipc_watch in it, in the caller's IPC namespace.
constexpr const char kUnshare[] = "/usr/bin/unshare";
constexpr const char kInUserNamespace[] =
    "it runs in a user namespace, where the kernel loads no tracer whatever the capabilities";

// The arguments a refusal answers, and the line that names what was wrong.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* line;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class WatchPlainRefusal : public ProgramTest, public ::testing::WithParamInterface<Refusal> {};

// A refused command line writes nothing on standard output, one line of why and the usage on
// standard error, and exits 2: before it looks at any queue, so for any user.
TEST_P(WatchPlainRefusal, SaysWhatIsWrongThenTheUsage) {
  const Result r = run(command("ipc_watch", GetParam().args));
  EXPECT_EQ(r.status, 2) << r.description;
  EXPECT_EQ(r.out, "") << r.description;
  EXPECT_THAT(r.err, ::testing::StartsWith(std::string("ipc_watch: ") + GetParam().line + "\nusage: "))
      << r.description;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, WatchPlainRefusal,
    ::testing::Values(
        Refusal{"ABufferNotAPowerOfTwo",
                {"--buffer", "6"},
                "--buffer takes KiB, a power of two from 4 to 262144 (256 MiB), not '6'"},
        Refusal{"ABufferBelowItsLeast",
                {"--buffer", "2"},
                "--buffer takes KiB, a power of two from 4 to 262144 (256 MiB), not '2'"},
        Refusal{"ABufferPastItsCap",
                {"--buffer", "524288"},
                "--buffer takes KiB, a power of two from 4 to 262144 (256 MiB), not '524288'"},
        Refusal{"AProgramWithoutAName", {"--program"}, "--program takes a name"},
        Refusal{"BytesNotACount", {"--bytes", "some"}, "--bytes takes a count or all, not 'some'"},
        Refusal{"BytesWithoutACount", {"--bytes"}, "--bytes takes a count or all"},
        Refusal{"ForWithoutSeconds",
                {"--for"},
                "--for takes seconds in decimal digits, a point and a fraction at most"},
        Refusal{"ForNotInDecimal",
                {"--for", "1e3"},
                "--for takes seconds in decimal digits, a point and a fraction at most, not '1e3'"},
        Refusal{"AllNamespacesAndOne",
                {"--all-namespaces", "--ns-of", "1"},
                "--all-namespaces and --ns-of exclude each other"},
        Refusal{
            "AnObjectOfNoKind", {"s"}, "the first argument must be q (a queue) or m (a segment), not 's'"},
        Refusal{
            "ASummaryOfSegments", {"--summary", "m"}, "--summary is of queues; a segment passes no messages"},
        Refusal{"TooFewAfterTheObject", {"q", "q"}, "too few arguments after 'q'"},
        Refusal{"TooManyAfterTheObject", {"q", "q", "A", "B"}, "too many arguments, from 'B'"},
        Refusal{"AnIdNotANumber", {"q", "--id", "x"}, "--id takes a whole number, not 'x'"},
        Refusal{"TheKeyOfNone",
                {"q", "--key", "0"},
                "key 0 is IPC_PRIVATE, which names no object (a private one is named by --id), not '0'"},
        Refusal{"AnOptionAfterTheObject", {"q", "--nope", "1"}, "unknown option '--nope'"},
        Refusal{"AnOptionItDoesNotKnow", {"--nope"}, "unknown option '--nope'"},
        Refusal{"AProjectIdOfTwo", {"q", "q", "AB"}, "the project id must be one character, not 'AB'"}),
    CaseName{});

class WatchPlain : public ProgramTest {
 protected:
  // A kernel may refuse user namespaces to all but root (a sysctl of some distributions):
  // then there is nowhere the test can make it sample as it would for anyone.
  void SetUp() override {
    const Result r = run(command(kUnshare, {"-U", "-r", "/bin/true"}));
    if (r.status != 0) GTEST_SKIP() << "this kernel makes no user namespace for this user: " << r.err;
  }
  // ipc_watch with `args`, in a user namespace of its own.
  Command in_user_namespace(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-U", "-r", bin("ipc_watch")});
    return command(kUnshare, std::move(args));
  }
};

// --exact refuses where it could only sample, saying why: in a user namespace, and as a plain
// user where the test is run by one (as root, Watch's own rows run it as another user).
TEST_F(WatchPlain, RefusesToSampleUnderExact) {
  const Result r = run(in_user_namespace({"--exact"}));
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_EQ(r.out, "") << r.description;
  EXPECT_EQ(r.err, std::string("ipc_watch: cannot trace: ") + kInUserNamespace +
                       "; --exact refuses to sample instead\n")
      << r.description;
  if (geteuid() == 0) return;
  const Result plain = run(command("ipc_watch", {"--exact"}));
  EXPECT_EQ(plain.status, 1) << plain.description;
  EXPECT_EQ(plain.err,
            "ipc_watch: cannot trace: it lacks CAP_BPF and CAP_PERFMON (run it as root, or grant both); "
            "--exact refuses to sample instead\n")
      << plain.description;
}

// Where it may not trace it says why and samples: every line says so, and what it found new on
// the queue and gone from it shows as a send and a receive by the queue's last sender and
// receiver, inferred; stopped, it ends by the signal, saying what it showed.
TEST_F(WatchPlain, SamplesWhereItMayNotTraceAndMarksEveryLine) {
  const int qid = open_queue(dir_.q_key());
  const std::string id = std::to_string(qid);
  Process w(in_user_namespace({"q", "--id", id}));
  ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();
  EXPECT_THAT(w.err(), HasSubstr(std::string("ipc_watch: cannot trace: ") + kInUserNamespace));
  EXPECT_THAT(w.err(), HasSubstr("sampling instead"));
  send(qid, 5, "seen by a look");
  ASSERT_TRUE(w.wait_for_output("\"seen by a look\"", 20s * slowdown())) << w.describe();
  ASSERT_TRUE(receive(qid, 5, 100, 1s).has_value());
  ASSERT_TRUE(w.wait_for_output(" receive (sampled) ", 20s * slowdown())) << w.describe();
  w.kill(SIGINT);
  ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
  EXPECT_EQ(w.status(), 128 + SIGINT) << w.describe();
  EXPECT_THAT(w.err(), HasSubstr(" shown, 0 lost\n")) << w.describe();
  std::istringstream lines(w.out());
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_THAT(line, HasSubstr(" (sampled) ")) << line;
  EXPECT_GE(n, 2u);
  EXPECT_THAT(w.out(), HasSubstr(" send (sampled) queue " + id));
  EXPECT_THAT(w.out(), HasSubstr(" receive (sampled) queue " + id));
  EXPECT_THAT(w.out(), HasSubstr("pid " + std::to_string(getpid())));
  EXPECT_THAT(w.out(), HasSubstr("inferred: "));
}

// Each line of a sampled watch that says a message moved: its kind and its quoted text, and
// " (alike)" where it says alike messages stood, so which moved is not known.
std::vector<std::string> moves_of(const std::string& out) {
  std::vector<std::string> moves;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t sampled = line.find(" (sampled) queue ");
    const std::size_t open = line.find(" bytes \"");
    if (sampled == std::string::npos || open == std::string::npos) continue;
    const std::size_t kind = line.rfind(' ', sampled - 1) + 1;
    const std::size_t close = line.find('"', open + 8);
    std::string move = line.substr(kind, sampled - kind) + " " + line.substr(open + 8, close - open - 8);
    if (line.find("alike messages stood") != std::string::npos) move += " (alike)";
    moves.push_back(move);
  }
  return moves;
}

// The sampler's two ways of telling what moved, as root's watch as another user checks them: a
// queue too deep to copy whole, read by its ends (taken from at its head and at its tail, sent
// to), and a shallow one of alike messages, where the line says which moved is not known.
TEST_F(WatchPlain, SamplesADeepQueueByItsEndsAndSaysWhenAlikeMessagesMoved) {
  const int deep = open_queue(dir_.q_key());
  const int alike = open_queue(dir_.chat_key());
  const auto numbered = [](int i) {
    std::string s = std::to_string(10000 + i);
    s[0] = 'd';
    return s;
  };
  for (int i = 0; i < 1000; ++i) send(deep, 1, numbered(i));
  for (int i = 0; i < 3; ++i) send(alike, 1, "same");
  Process of_deep(in_user_namespace({"q", "--id", std::to_string(deep)}));
  Process of_alike(in_user_namespace({"q", "--id", std::to_string(alike)}));
  for (Process* w : {&of_deep, &of_alike})
    ASSERT_TRUE(w->wait_for_error("ipc_watch: watching", 20s * slowdown())) << w->describe();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive(deep, 0, 100, 1s).has_value());
  send(deep, 1, "new one");
  send(deep, 7, "for the tail");
  ASSERT_TRUE(of_deep.wait_for_output("\"for the tail\"", 20s * slowdown())) << of_deep.describe();
  ASSERT_TRUE(receive(deep, 7, 100, 1s).has_value());
  send(deep, 9, "the end");
  ASSERT_TRUE(receive(alike, 0, 100, 1s).has_value());
  send(alike, 2, "the end");
  for (Process* w : {&of_deep, &of_alike}) {
    ASSERT_TRUE(w->wait_for_output("\"the end\"", 20s * slowdown())) << w->describe();
    w->kill(SIGINT);
    ASSERT_TRUE(w->wait_exit(20s * slowdown())) << w->describe();
    EXPECT_EQ(w->status(), 128 + SIGINT) << w->describe();
  }
  std::vector<std::string> deep_moves = moves_of(of_deep.out());
  std::sort(deep_moves.begin(), deep_moves.end());
  EXPECT_EQ(deep_moves, (std::vector<std::string>{"receive d0000", "receive d0001", "receive d0002",
                                                  "receive for the tail", "send for the tail", "send new one",
                                                  "send the end"}))
      << of_deep.out();
  EXPECT_EQ(moves_of(of_alike.out()), (std::vector<std::string>{"receive same (alike)", "send the end"}))
      << of_alike.out();
}

// A queue it may not read (one's own that its owner may only write to; in a user namespace
// root's capabilities do not reach it) is named once as such, and each change of the kernel's
// counters on it shows as counted from them only, never as a message sent or taken.
TEST_F(WatchPlain, CountsAQueueItMayNotReadFromTheKernelsCountersOnly) {
  const int hidden = open_queue(dir_.chat_key(), 0200);
  const std::string id = std::to_string(hidden);
  Process w(in_user_namespace({"q", "--id", id}));
  ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();
  send(hidden, 1, "hello");
  ASSERT_TRUE(w.wait_for_output("it holds 1 message of 5 bytes", 20s * slowdown())) << w.describe();
  send(hidden, 2, "again");
  ASSERT_TRUE(w.wait_for_output("it holds 2 messages of 10 bytes", 20s * slowdown())) << w.describe();
  w.kill(SIGINT);
  ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
  EXPECT_EQ(w.status(), 128 + SIGINT) << w.describe();
  char refused[200];
  std::snprintf(refused, sizeof refused,
                "ipc_watch: queue %d (key %s) may not be read here (Permission denied): its messages cannot "
                "be copied, and what passes on it is counted from the kernel's counters only\n",
                hidden, key_text(dir_.chat_key()).text);
  EXPECT_THAT(w.err(), HasSubstr(refused)) << w.describe();
  EXPECT_EQ(w.err().find(refused), w.err().rfind(refused)) << w.describe();
  std::istringstream lines(w.out());
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_THAT(line, HasSubstr(" unseen (sampled) queue " + id + " ")) << line;
    EXPECT_THAT(line, HasSubstr("; inferred: counted from the kernel's counters only")) << line;
  }
  EXPECT_GE(n, 2u) << w.out();
}

// Each stop signal ends it by that signal, after the count of what it showed, in the singular
// for one alone.
struct Stop {
  const char* name;
  int signal;
  int sent;
};

void PrintTo(const Stop& c, std::ostream* os) { *os << c.name; }

class WatchPlainStop : public WatchPlain, public ::testing::WithParamInterface<Stop> {};

TEST_P(WatchPlainStop, EndsByTheSignalAfterSayingWhatItShowed) {
  const int qid = open_queue(dir_.q_key());
  Process w(in_user_namespace({"q", "--id", std::to_string(qid)}));
  ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();
  for (int i = 1; i <= GetParam().sent; ++i) send(qid, 1, "counted " + std::to_string(i));
  if (GetParam().sent > 0) {
    ASSERT_TRUE(w.wait_for_output("\"counted " + std::to_string(GetParam().sent) + "\"", 20s * slowdown()))
        << w.describe();
  }
  w.kill(GetParam().signal);
  ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
  EXPECT_EQ(w.status(), 128 + GetParam().signal) << w.describe();
  const std::string shown = std::to_string(GetParam().sent) + (GetParam().sent == 1 ? " event" : " events");
  EXPECT_THAT(w.err(), ::testing::EndsWith("ipc_watch: " + shown + " shown, 0 lost\n")) << w.describe();
}

INSTANTIATE_TEST_SUITE_P(Stops, WatchPlainStop,
                         ::testing::Values(Stop{"IntAfterNone", SIGINT, 0}, Stop{"TermAfterOne", SIGTERM, 1},
                                           Stop{"HupAfterTwo", SIGHUP, 2}),
                         CaseName{});

// --count ends it, well, once it has shown so many, and --for once so long has passed.
TEST_F(WatchPlain, EndsAtItsCountOrItsTime) {
  const int qid = open_queue(dir_.q_key());
  Process w(in_user_namespace({"--count", "2", "q", "--id", std::to_string(qid)}));
  ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();
  for (const char* text : {"one", "two", "three"}) send(qid, 1, text);
  ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
  EXPECT_EQ(w.status(), 0) << w.describe();
  EXPECT_THAT(w.out(), HasSubstr("\"two\""));
  EXPECT_THAT(w.out(), ::testing::Not(HasSubstr("\"three\"")));
  EXPECT_THAT(w.err(), ::testing::EndsWith("ipc_watch: 2 events shown, 0 lost\n")) << w.describe();

  const auto began = Clock::now();
  const Result r = run(in_user_namespace({"--for", "0.3", "q", "--id", std::to_string(qid)}));
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.out, "") << r.description;
}

// A stranger's bytes on a sampled line: no byte a terminal acts on reaches it raw (but for the
// newline that ends each line, printable ASCII and whole, printable UTF-8 characters only), and
// the text is the display routine's quoted rendering of every byte sent.
TEST_F(WatchPlain, ShowsAStrangersBytesSafelyWhenSampling) {
  std::string all(4096, '\0');
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  const std::string texts[] = {
      "\x1b[2J\x1b]0;owned\x07\r\b\x7f\xc2\x9b"
      "31m",
      "\xff\xfe\xc0\x80\xed\xa0\x80 \xe2\x80\xae reversed", all};
  const int qid = open_queue(dir_.q_key());
  Process w(in_user_namespace({"--bytes", "all", "q", "--id", std::to_string(qid)}));
  ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();
  for (const std::string& text : texts) send(qid, 3, text);
  send(qid, 4, "the end");
  ASSERT_TRUE(w.wait_for_output("\"the end\"", 20s * slowdown())) << w.describe();
  w.kill(SIGINT);
  ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
  const std::string& out = w.out();
  for (std::size_t at = 0; at < out.size();) {
    const auto c = static_cast<unsigned char>(out[at]);
    const ShownPiece p = shown_piece(std::span(out.data() + at, out.size() - at), Escape::kLines);
    const bool plain = c == '\n' || (c >= 0x20 && c < 0x7f);
    ASSERT_TRUE(plain || (p.consumed > 1 && p.consumed == p.length))
        << "a raw byte " << int(c) << " at " << at;
    at += plain ? 1 : p.consumed;
  }
  for (const std::string& text : texts) {
    std::string quoted;
    for (std::size_t at = 0; at < text.size();) {
      const ShownPiece p = shown_piece(std::span(text.data() + at, text.size() - at), Escape::kQuoted);
      quoted.append(p.text, p.length);
      at += p.consumed;
    }
    EXPECT_THAT(out, HasSubstr(" type 3 " + std::to_string(text.size()) + " bytes \"" + quoted + "\""));
  }
}

}  // namespace
