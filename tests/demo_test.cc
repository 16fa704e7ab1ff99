// Tests of the demonstration's runner as it runs a scene: a command that outlives its limit is
// stopped, each reply shows as it comes, and the suite's claims hold its keys while it runs.
// The suite hands it the build's commands from a folder of links in which ipc_workdir is the
// suite's own (tests/helpers/suite_workdir.cc).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claims.h"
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

// The demonstration's chat scene, run from `dir` as the suite runs it: with the build's commands
// from the suite's folder of them, and the suite's claims.
Command chat_scene_in(const std::string& dir) {
  Command cmd =
      command_in(dir, "/bin/bash", {IPCTALK_SOURCE_DIR "/demo/run", IPCTALK_SUITE_COMMANDS, "chat"});
  cmd.env = {std::string("IPCTALK_TEST_STATE_DIR=") + IPCTALK_TEST_STATE_DIR};
  return cmd;
}

// A command whose peer has gone (the relay killed by hand) would wait for ever: the
// demonstration stops it at its time limit, says so, fails, and still leaves nothing behind.
TEST(Demo, StopsACommandThatOutlivesItsLimit) {
  TempDir dir;
  Command cmd = chat_scene_in(dir.path());
  cmd.env.insert(cmd.env.end(), {"IPCTALK_DEMO_LIMIT=15", "TMPDIR=" + dir.path()});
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
  const Command cmd = chat_scene_in(dir.path());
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

// Run by the suite, the demonstration's folder has keys that are the suite's while it runs:
// each claimed (its lock held), so that no test takes it meanwhile, and let go once it ends.
TEST(Demo, HoldsTheSuitesClaimsOnItsKeysWhileItRuns) {
  TempDir dir;
  const Command cmd = chat_scene_in(dir.path());
  Process demo(cmd);
  ASSERT_TRUE(demo.wait_for_output(" and removes it at the end.\n", 60s)) << demo.describe();
  std::smatch found;
  const std::string out = demo.out();
  ASSERT_TRUE(
      std::regex_search(out, found, std::regex("This demonstration works in (.*) and removes it at the end")))
      << demo.describe();
  const std::string work = found[1];
  std::vector<key_t> keys;
  for (const auto& [path, id] : std::vector<std::pair<std::string, char>>{
           {work, 'M'}, {work + "/chat", 'A'}, {work + "/q", 'A'}, {work + "/shmfile", 'S'}})
    keys.push_back(key_of(path, id));
  for (const key_t key : keys)
    EXPECT_TRUE(SuiteClaims::held(IPCTALK_TEST_STATE_DIR, key)) << "no claim held on key " << key;
  demo.kill(SIGTERM);
  ASSERT_TRUE(demo.wait_exit(30s)) << demo.describe();
  EXPECT_EQ(demo.status(), 128 + SIGTERM) << demo.describe();
  for (const key_t key : keys)
    EXPECT_FALSE(SuiteClaims::held(IPCTALK_TEST_STATE_DIR, key))
        << "a claim outlived the demonstration: " << key;
}

}  // namespace
