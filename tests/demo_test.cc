// Tests of the demonstration's runner as it runs a scene: a command that outlives its limit is
// stopped, and each reply shows as it comes.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;

namespace {

// A live process named `name` among the descendants of `root`, or -1.
pid_t live_descendant(pid_t root, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(pid_text);
    // Up the chain of parents: "PID (comm) STATE PPID ...", with a comm of at most 15 bytes.
    for (pid_t at = pid; at > 1;) {
      std::ifstream stat("/proc/" + std::to_string(at) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) break;
      const std::size_t close = line.rfind(')');
      const std::size_t open = line.find('(');
      if (close == std::string::npos || open == std::string::npos) break;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (at == pid && (line.substr(open + 1, close - open - 1) != name || state == 'Z')) break;
      if (parent == root) return pid;
      at = parent;
    }
  }
  return -1;
}

// A command whose peer has gone (the relay killed by hand) would wait for ever: the
// demonstration stops it at its time limit, says so, fails, and still leaves nothing behind.
TEST(Demo, StopsACommandThatOutlivesItsLimit) {
  TempDir dir;
  Command cmd =
      command_in(dir.path(), "/bin/bash", {IPCTALK_SOURCE_DIR "/demo/run", IPCTALK_BUILD_DIR "/bin", "chat"});
  cmd.env = {std::string("IPCTALK_TEST_STATE_DIR=") + IPCTALK_TEST_STATE_DIR, "IPCTALK_DEMO_LIMIT=15",
             "TMPDIR=" + dir.path()};
  Process demo(cmd);
  ASSERT_TRUE(demo.wait_for_output("$ printf 'one\\ntwo", 60s)) << demo.describe();
  const pid_t relay = live_descendant(demo.pid(), "chat_relay");
  ASSERT_NE(relay, -1) << demo.describe();
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  ASSERT_TRUE(demo.wait_exit(60s)) << demo.describe();
  EXPECT_EQ(demo.status(), 1) << demo.describe();
  EXPECT_THAT(demo.err(), HasSubstr("did not end within 15 s; stopped")) << demo.describe();
  EXPECT_EQ(live_descendant(demo.pid(), "talker1"), -1);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::IsEmpty()) << "the demonstration left its folder";
}

// The demonstration shows what a command prints as it comes: talker1's replies, two seconds
// apart, each show while talker1 still runs, not all at once when it ends. Judged by cause:
// talker1 found alive after a reply was seen was alive when the reply was shown, so a test
// that wakes late cannot make a streaming demo look buffered (it has four passes of room).
TEST(Demo, ShowsEachReplyAsItComes) {
  TempDir dir;
  Command cmd =
      command_in(dir.path(), "/bin/bash", {IPCTALK_SOURCE_DIR "/demo/run", IPCTALK_BUILD_DIR "/bin", "chat"});
  cmd.env = {std::string("IPCTALK_TEST_STATE_DIR=") + IPCTALK_TEST_STATE_DIR};
  Process demo(cmd);
  ASSERT_TRUE(demo.wait_for_output("$ printf 'one\\ntwo", 60s)) << demo.describe();
  for (const char* word : {"one", "two", "three"}) {
    ASSERT_TRUE(demo.wait_for_output(std::string("  | relay heard: ") + word + "\n", 20s)) << demo.describe();
    EXPECT_NE(live_descendant(demo.pid(), "talker1"), -1)
        << "the reply to " << word << " showed only after talker1 had ended\n"
        << demo.describe();
  }
  ASSERT_TRUE(demo.wait_for_output("  | relay heard: five\n", 20s)) << demo.describe();
  ASSERT_TRUE(demo.wait_exit(30s)) << demo.describe();
  EXPECT_EQ(demo.status(), 0) << demo.describe();
}

}  // namespace
