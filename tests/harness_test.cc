// Tests of the harness itself, where a fault of its own would hide a program's: the leak check
// names the test that left an object and spares a stranger's, a child that could not start
// says why, a deadline stops a launcher's child too, and the suite's ipc_workdir holds its
// claims while its caller works.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "claims.h"
#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

// A workspace claims each of its keys for as long as it lives, so that no other test takes one,
// and lets go when it has judged them.
// The process that holds an flock on `path`, as /proc/locks tells; -1 if none.
pid_t lock_holder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string n, kind, advisory, mode, where;
    long pid = -1;
    fields >> n >> kind >> advisory >> mode >> pid >> where;
    const std::size_t colon = where.rfind(':');
    if (kind == "FLOCK" && colon != std::string::npos &&
        std::strtoull(where.c_str() + colon + 1, nullptr, 10) == st.st_ino)
      return static_cast<pid_t>(pid);
  }
  return -1;
}

TEST(Harness, HoldsTheClaimsOnItsKeysWhileItLives) {
  std::vector<key_t> keys;
  {
    Workspace w;
    keys = {w.desk_key(), w.chat_key(), w.q_key(), w.segment_key()};
    for (const key_t key : keys) {
      EXPECT_TRUE(SuiteClaims::held(IPCTALK_TEST_STATE_DIR, key)) << "no claim held on key " << key;
      EXPECT_EQ(lock_holder(SuiteClaims::lock_file(IPCTALK_TEST_STATE_DIR, key)), getpid()) << key;
    }
  }
  // Another test running beside this one may take a key as soon as it is free: a claim held
  // now is this process's fault only if this process holds the lock.
  for (const key_t key : keys)
    EXPECT_FALSE(SuiteClaims::held(IPCTALK_TEST_STATE_DIR, key) &&
                 lock_holder(SuiteClaims::lock_file(IPCTALK_TEST_STATE_DIR, key)) == getpid())
        << "a claim outlived its workspace: " << key;
}

class SuiteWorkdir : public ProgramTest {};

// The suite's stand-in for ipc_workdir claims every key of the folder it makes, logs each
// claim's start for the leak check, and holds the claims until its output closes.
TEST_F(SuiteWorkdir, HoldsItsClaimsUntilItsOutputCloses) {
  TempDir claims;
  const std::string work = dir_.file("made");
  Pipe out;
  // The shell hands our pipe down as the tool's standard output and goes.
  Command cmd = command("/bin/sh", {"-c", "exec \"$0\" \"$1\" >&3", bin("suite_workdir"), work});
  cmd.fds = {{3, out.write_end()}};
  cmd.env = {"IPCTALK_TEST_STATE_DIR=" + claims.path()};
  Process tool(cmd);
  out.close_write();
  char ready[7] = {};
  ASSERT_EQ(::read(out.read_end(), ready, 6), 6) << tool.describe();
  EXPECT_STREQ(ready, "ready\n");

  const std::vector<std::pair<std::string, char>> files = {
      {work, 'M'}, {work + "/chat", 'A'}, {work + "/q", 'A'}, {work + "/shmfile", 'S'}};
  std::vector<int> locks;
  std::string proven;
  for (const auto& [path, id] : files) {
    const key_t key = key_of(path, id);
    EXPECT_FALSE(queue_exists(key) || segment_exists(key)) << path;
    char name[16];
    std::snprintf(name, sizeof name, "/%08x", static_cast<unsigned>(key));
    const int lock = ::open((claims.path() + "/locks" + name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(lock, -1) << "no claim on the key of " << path;
    EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), -1) << "the claim on the key of " << path << " is not held";
    locks.push_back(lock);
    proven += std::to_string(key) + " ";
  }
  // Each key with the second its claim began.
  std::ifstream log(claims.path() + "/proven");
  const std::string logged(std::istreambuf_iterator<char>(log), {});
  EXPECT_EQ(std::regex_replace(logged, std::regex(" [0-9]+\n"), " "), proven) << logged;
  // Once it waits on its output, it has done all it does before letting go.
  ASSERT_TRUE(tool.wait_blocked_in(SYS_poll, 5s)) << tool.describe();
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(tool.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "it ended while its output was open: " << tool.describe();
  for (const int lock : locks) EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), -1) << "a claim was let go";

  out.close_read();
  ASSERT_TRUE(tool.wait_exit(5s)) << tool.describe();
  EXPECT_EQ(tool.status(), 0) << tool.describe();
  EXPECT_EQ(tool.err(), "");
  for (const int lock : locks) {
    EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "a claim is still held";
    ::close(lock);
  }
}

// A claim that cannot be made fails the making, which leaves nothing of itself: no folder, no
// try, no key file.
TEST_F(SuiteWorkdir, ThatCannotClaimLeavesNothingBehind) {
  TempDir top;
  std::ofstream(top.file("not-a-folder")) << "";
  Command cmd = command_in(top.path(), "suite_workdir", {"work"});
  cmd.env = {"IPCTALK_TEST_STATE_DIR=" + top.file("not-a-folder") + "/claims"};
  const Result r = run(cmd);
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_EQ(r.out, "") << r.description;
  EXPECT_THAT(r.err, StartsWith("suite_workdir: make ")) << r.description;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(top.path())) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("not-a-folder"));
}

}  // namespace
