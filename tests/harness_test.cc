// Tests of the harness itself, where a fault of its own would hide a program's: the leak check
// names the test that left an object and spares a stranger's, a child that could not start
// says why, and a deadline stops a launcher's child too.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;

namespace {

// The processes of group `group` other than its leader, with their states ('S', 'Z', ...).
std::vector<std::pair<pid_t, char>> followers(pid_t group) {
  std::vector<std::pair<pid_t, char>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // After the name in parentheses: state, parent, group.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    const pid_t pid = std::stoi(name);
    if (rest >> state >> parent >> pgrp && pgrp == group && pid != group) found.emplace_back(pid, state);
  }
  return found;
}

// A queue that a program left and the test did not declare fails the test that let it stand,
// named; a declared one does not.
TEST(Harness, NamesTheTestAProgramLeftAnObjectIn) {
  EXPECT_NONFATAL_FAILURE(
      {
        Workspace w;
        const Result r = run(command_in(w.path(), "poster"), "left behind\n");
        EXPECT_EQ(r.status, 0) << r.description;
      },
      "Harness.NamesTheTestAProgramLeftAnObjectIn left a queue behind: key 0x");
  // The queue is looked for by its id: once the key is let go, anyone may make another under it.
  int qid = -1;
  {
    Workspace w;
    w.may_remain(w.desk_key());
    const Result r = run(command_in(w.path(), "poster"), "left by design\n");
    EXPECT_EQ(r.status, 0) << r.description;
    qid = msgget(w.desk_key(), 0);
    EXPECT_NE(qid, -1);
  }
  msqid_ds ds{};
  EXPECT_EQ(msgctl(qid, IPC_STAT, &ds), -1) << "a declared queue is still removed";
}

// A stranger's queue under a key of the test's (keys collide) is neither blamed nor removed.
TEST(Harness, LeavesAStrangersObjectUnderItsKeysAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a queue as another user";
  constexpr uid_t kStranger = 4343;
  key_t key = -1;
  {
    Workspace w;
    key = w.q_key();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(setuid(kStranger) == 0 && msgget(key, IPC_CREAT | IPC_EXCL | 0600) != -1 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0) << "the stranger could not make its queue";
  }
  const int qid = msgget(key, 0);
  EXPECT_NE(qid, -1) << "the workspace removed a stranger's queue";
  if (qid != -1) msgctl(qid, IPC_RMID, nullptr);
}

// A child that could not become the program ends the test saying which step failed and why,
// never with a status that could pass for the program's own (127 is a launcher's).
TEST(Harness, SaysWhyAChildCouldNotBecomeTheProgram) {
  TempDir dir;
  Command gone = command_in(dir.file("no-such-folder"), "greeter");
  EXPECT_THAT([&] { Process p(gone); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(": chdir: No such file or directory")));
  Command missing = command_in(dir.path(), dir.file("no-such-program"));
  EXPECT_THAT([&] { Process p(missing); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(": exec: No such file or directory")));
}

TEST(Harness, KillsALaunchersChildWithItAtTheDeadline) {
  Workspace dir;
  dir.may_remain(dir.q_key());  // talker2's
  Command cmd = command_in(dir.path(), "exec_launcher", {"talker2"});
  cmd.env = {path_with_programs()};
  Process launcher(cmd);
  // talker2 waits for its first line, which never comes.
  std::vector<std::pair<pid_t, char>> child;
  const auto started_by = Clock::now() + std::chrono::seconds(5);
  while ((child = followers(launcher.pid())).empty() && Clock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(child.size(), 1u) << launcher.describe();
  ASSERT_TRUE(launcher.wait_blocked_in(SYS_wait4, 5s)) << launcher.describe();
  EXPECT_FALSE(launcher.wait_exit(100ms));
  EXPECT_EQ(launcher.status(), 128 + SIGKILL) << launcher.describe();
  // Killed, the child is gone or a zombie for whoever reaps it now.
  char state = 'S';
  const auto gone_by = Clock::now() + std::chrono::seconds(5);
  while (state != 'Z' && state != 0 && Clock::now() < gone_by) {
    const auto now = followers(launcher.pid());
    state = now.empty() ? 0 : now.front().second;
    if (state != 'Z' && state != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state == 'Z' || state == 0)
      << "the launcher's child " << child.front().first << " still runs, state " << state;
}

}  // namespace
