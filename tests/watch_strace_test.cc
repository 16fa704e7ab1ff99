// ipc_watch held to strace, an observer of its own: seeded random traffic of four processes of
// two threads (tests/helpers/msg_traffic) runs under strace while ipc_watch --json watches its
// IPC namespace, and tests/helpers/watch_vs_strace.py holds every line the watch showed to what
// strace saw each call do. By hand, for longer runs:
//   IPCTALK_WATCH_STRACE_SEEDS=random:20 IPCTALK_WATCH_STRACE_CALLS=6000
//     build/ci/bin/watch_strace_test --gtest_filter='*ByHand*'
// (a list of seeds, "random:N" for N random ones, each said as it runs so that it can be run
// again).
#include <sched.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;

namespace {

// Checks that fail for a fault of ipc_watch known and being fixed: what they find is reported,
// and not failed on. A check leaves this list once its fix has landed.
const std::set<std::string> kKnownFaults = {};

// Every check the judge makes, so that one it stopped reporting fails too.
const std::vector<std::string> kChecks = {
    "every_call_shown_once",
    "queues_shown_made_by_the_calls_that_made_them",
    "nothing_shown_that_strace_did_not_see",
    "each_threads_calls_in_its_order",
    "the_callers_pid_and_tid",
    "sends_show_the_type_and_bytes_taken_at_entry",
    "receives_show_the_type_and_bytes_delivered",
    "texts_shown_whole",
    "handoffs_name_a_sender_of_that_message",
    "failed_calls_by_call_and_errno",
    "removals_count_the_messages_left",
};

// What the traffic must have held for the checks to prove anything: each refusal, each kind.
const std::vector<std::string> kMustHaveSeen = {
    "msgrcv E2BIG",  "msgrcv EFAULT", "msgrcv EINVAL", "msgrcv ENOMSG", "msgsnd EAGAIN",
    "msgsnd EFAULT", "msgsnd EINVAL", "msgget EEXIST", "create ",       "peek ",
    "poll ",         "receive ",      "remove ",       "send ",         "set ",
};

struct Case {
  const char* name;
  unsigned long long seed;
  unsigned long calls;
  long msgmax;  // the namespace's largest message, where raised from the kernel's 8192
};

// The most calls of one run: about 2 KiB of the watch's JSON each, every text in base64.
constexpr unsigned long kMostCalls = 6000;

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"Seed1", 1, 4000, 0},
    {"Seed2", 2, 4000, 0},
    {"Seed3", 3, 4000, 0},
    {"Seed4WithTextsOf16KiB", 4, 2000, 16384},
};

// Removes, at the end, every queue that stands in the test's own IPC namespace: all are its own.
struct NamespaceQueues {
  ~NamespaceQueues() {
    msqid_ds ds{};
    const int highest = msgctl(0, MSG_INFO, &ds);
    for (int index = 0; index <= highest; ++index) {
      const int qid = msgctl(index, MSG_STAT, &ds);
      if (qid >= 0) msgctl(qid, IPC_RMID, nullptr);
    }
  }
};

class WatchAgainstStrace : public ProgramTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: ipc_watch traces only with CAP_BPF and CAP_PERFMON, and the test takes an "
                      "IPC namespace of its own";
    ASSERT_EQ(unshare(CLONE_NEWIPC | CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
    // tracefs mounted, where the machine has not, in a mount namespace of the test's own.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    if (access("/sys/kernel/tracing/events", F_OK) != 0) {
      ASSERT_EQ(mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr), 0)
          << "mount tracefs: " << std::strerror(errno);
    }
    const Result r = run(command("ipc_watch", {"--exact", "--for", "0"}));
    if (r.status != 0) GTEST_SKIP() << "tracing is not allowed here: " << r.err;
  }

  // Runs the traffic of `seed` under strace while ipc_watch watches, and holds each line of the
  // watch to strace: every check passes, or fails for a fault of kKnownFaults.
  void agree(unsigned long long seed, unsigned long calls, long msgmax = 0) {
    NamespaceQueues queues;
    if (msgmax > 0) {
      // The namespace is the test's own: its limit is too.
      std::FILE* limit = std::fopen("/proc/sys/kernel/msgmax", "w");
      ASSERT_NE(limit, nullptr) << "/proc/sys/kernel/msgmax: " << std::strerror(errno);
      const bool set = std::fprintf(limit, "%ld\n", msgmax) > 0;
      ASSERT_TRUE(std::fclose(limit) == 0 && set) << "/proc/sys/kernel/msgmax: " << std::strerror(errno);
    }
    struct stat ns {};
    ASSERT_EQ(stat("/proc/self/ns/ipc", &ns), 0) << std::strerror(errno);
    // The texts are in base64, every byte; shown cut to nothing, so the output stays small.
    Process w(command("ipc_watch", {"--json", "--encoding", "base64", "--bytes", "0"}));
    ASSERT_TRUE(w.wait_for_error("ipc_watch: watching", 20s * slowdown())) << w.describe();

    const std::string run_name = "run" + std::to_string(++runs_);
    const std::string trace = dir_.file(run_name + ".strace");
    Command traced = command(
        IPCTALK_STRACE, {"-f", "-ff", "-qq", "-ttt", "-X", "raw", "-xx", "-s", "65536", "-e",
                         "trace=msgsnd,msgrcv,msgget,msgctl,clone,clone3,fork,vfork", "-e", "signal=none",
                         "-o", trace, bin("msg_traffic"), std::to_string(seed), std::to_string(calls)});
    // The leak check of a sanitized build cannot run under ptrace.
    traced.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    Process traffic(traced);
    ASSERT_TRUE(traffic.wait_exit(60s * slowdown())) << traffic.describe();
    ASSERT_EQ(traffic.status(), 0) << traffic.describe();
    int rewrites = -1;
    int end_queue = -1;
    ASSERT_EQ(std::sscanf(traffic.out().c_str(), "rewrites %d\nend %d\n", &rewrites, &end_queue), 2)
        << traffic.describe();
    EXPECT_GT(rewrites, 0) << "no send had its buffer rewritten while it slept: the check of a send's bytes "
                              "proves nothing\n"
                           << traffic.describe();

    // The traffic's last call is the removal of a queue nobody else used; every call ended
    // before it, and a record is made before its call returns.
    const std::string last = "\"call\": \"msgctl\", \"ns\": " + std::to_string(ns.st_ino) +
                             ", \"queue\": " + std::to_string(end_queue) + ",";
    ASSERT_TRUE(w.wait_for_output(last, 30s * slowdown())) << "never showed the traffic's last call " << last;
    w.kill(SIGINT);
    ASSERT_TRUE(w.wait_exit(20s * slowdown())) << w.describe();
    EXPECT_EQ(w.status(), 128 + SIGINT) << w.err();
    ASSERT_THAT(w.err(), HasSubstr(" 0 lost\n")) << "records were lost: nothing to compare\n" << w.err();

    const std::string shown = dir_.write(run_name + ".json", w.out());
    const Result judged =
        run(command(IPCTALK_PYTHON3, {IPCTALK_SOURCE_DIR "/tests/helpers/watch_vs_strace.py", trace, shown}),
            {}, 120s);
    ASSERT_EQ(judged.status, 0) << judged.description;
    std::printf("seed %llu, %lu calls, %d sends rewritten while asleep: %s", seed, calls, rewrites,
                judged.out.substr(judged.out.find("\nseen ") + 1).c_str());
    for (const std::string& needle : kMustHaveSeen)
      EXPECT_THAT(judged.out, HasSubstr(needle)) << "the traffic never made " << needle;
    report(judged.out);
  }

  // Fails each check the judge found failing, but for a known fault, which it tells.
  static void report(const std::string& judged) {
    std::vector<std::string> lines;
    std::istringstream in(judged);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::set<std::string> reported;
    for (std::size_t at = 0; at < lines.size(); ++at) {
      if (lines[at].rfind("check ", 0) != 0) continue;
      std::istringstream words(lines[at]);
      std::string word;
      std::string name;
      std::string verdict;
      words >> word >> name >> verdict;
      reported.insert(name);
      std::string examples;
      for (std::size_t next = at + 1; next < lines.size() && lines[next].rfind("  example: ", 0) == 0; ++next)
        examples += lines[next] + "\n";
      const bool known = kKnownFaults.count(name) != 0;
      if (verdict != "ok" && known) {
        std::printf("known fault, not failed on: %s\n%s", lines[at].c_str(), examples.c_str());
      } else if (verdict != "ok") {
        ADD_FAILURE() << lines[at] << "\n" << examples;
      } else if (known) {
        // Some faults show only now and then: one run that passes proves no fix.
        std::printf("known fault %s passed this run: once its fix has landed, it leaves kKnownFaults\n",
                    name.c_str());
      }
    }
    for (const std::string& name : kChecks)
      EXPECT_EQ(reported.count(name), 1u) << "the judge made no check " << name;
  }

  int runs_ = 0;  // of agree(), each with files of its own
};

class WatchAgainstStraceOn : public WatchAgainstStrace, public ::testing::WithParamInterface<Case> {};

// Every call strace saw succeed is shown once, by the thread that made it, with its queue, type
// and bytes (those the kernel took at a send's start, those it delivered to a receive), in that
// thread's order; every failed call likewise, with its error; nothing else.
TEST_P(WatchAgainstStraceOn, ShowsWhatStraceSawEachThreadDo) {
  agree(GetParam().seed, GetParam().calls, GetParam().msgmax);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WatchAgainstStraceOn, ::testing::ValuesIn(kCases), CaseName());

// The same for the seeds of IPCTALK_WATCH_STRACE_SEEDS ("1,2,3", or "random:N"), each of
// IPCTALK_WATCH_STRACE_CALLS calls (4000 unless said, kMostCalls at most); skipped unless set.
TEST_F(WatchAgainstStrace, ShowsWhatStraceSawOnSeedsGivenByHand) {
  const char* seeds = std::getenv("IPCTALK_WATCH_STRACE_SEEDS");
  if (seeds == nullptr || *seeds == '\0') GTEST_SKIP() << "IPCTALK_WATCH_STRACE_SEEDS is not set";
  const char* calls_set = std::getenv("IPCTALK_WATCH_STRACE_CALLS");
  const unsigned long calls = calls_set != nullptr ? std::strtoul(calls_set, nullptr, 10) : 4000;
  // The watch's lines are kept in memory, Process::kMaxKept at most: a longer run is more seeds.
  ASSERT_LE(calls, kMostCalls) << "IPCTALK_WATCH_STRACE_CALLS is at most " << kMostCalls
                               << ": run more seeds instead";
  std::vector<unsigned long long> list;
  const std::string text = seeds;
  if (text.rfind("random:", 0) == 0) {
    std::random_device device;
    for (unsigned long n = std::strtoul(text.c_str() + 7, nullptr, 10); n > 0; --n)
      list.push_back((static_cast<unsigned long long>(device()) << 32 | device()) % 1000000000);
  } else {
    std::istringstream words(text);
    for (std::string word; std::getline(words, word, ',');)
      list.push_back(std::strtoull(word.c_str(), nullptr, 10));
  }
  for (const unsigned long long seed : list) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    agree(seed, calls);
  }
}

}  // namespace
