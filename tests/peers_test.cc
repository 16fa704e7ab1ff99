// Tests of the stand-ins as people run them by hand: the launchers, the tidy tool, the segment
// writer and the chat relay.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/number.h"
#include "harness.h"

using namespace harness;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Context switches of all the threads of `pid` so far: an idle waiter makes none.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string field;
    while (status >> field) {
      long n = 0;
      if (field.ends_with("ctxt_switches:") && status >> n) total += n;
    }
  }
  return total;
}

class Peers : public ProgramTest {};

// Every stand-in and every tool, each in a table of its kind, with the wrong arguments that its
// usage answers.
struct Tool {
  const char* name;
  std::vector<std::string> wrong;
};
void PrintTo(const Tool& t, std::ostream* os) { *os << t.name; }
const Tool kStandIns[] = {
    {"chat_relay", {"extra"}},       {"desk_server", {"extra"}}, {"seg_writer", {}},
    {"pipe_launcher", {"fdreader"}}, {"exec_launcher", {}},
};
const Tool kTools[] = {
    {"ipc_tidy", {"q", "q"}},
    {"ipc_workdir", {"--bogus"}},
    {"ipc_peek", {"x", "q", "A"}},
#ifdef IPCTALK_HAVE_WATCH
    {"ipc_watch", {"--bogus"}},
#endif
};

class PeersHelp : public Peers, public ::testing::WithParamInterface<Tool> {};

TEST_P(PeersHelp, PrintsItsUsageForHelpAndOnStandardErrorForWrongArguments) {
  const Result help = run(command(GetParam().name, {"--help"}));
  EXPECT_EQ(help.status, 0) << help.description;
  EXPECT_EQ(help.err, "") << help.description;
  EXPECT_THAT(help.out, StartsWith(std::string("usage: ") + GetParam().name)) << help.description;
  EXPECT_THAT(help.out, EndsWith(".\n")) << help.description;
  EXPECT_THAT(help.out, Not(HasSubstr(" \n"))) << "a line ends in a blank: " << help.description;
  EXPECT_THAT(help.out, Not(HasSubstr("\n\n"))) << "a stray empty line: " << help.description;

  const Result wrong = run(command(GetParam().name, GetParam().wrong));
  EXPECT_EQ(wrong.status, 2) << wrong.description;
  EXPECT_EQ(wrong.out, "") << wrong.description;
  // The usage, after at most one line that says what was wrong.
  EXPECT_THAT(wrong.err, EndsWith(help.out)) << wrong.description;
  const std::string said =
      wrong.err.substr(0, wrong.err.size() - std::min(wrong.err.size(), help.out.size()));
  if (!said.empty()) {
    EXPECT_THAT(said, StartsWith(std::string(GetParam().name) + ": ")) << wrong.description;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << wrong.description;
  }
}

std::string tool_name(const testing::TestParamInfo<Tool>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(StandIns, PeersHelp, ::testing::ValuesIn(kStandIns), tool_name);
INSTANTIATE_TEST_SUITE_P(Tools, PeersHelp, ::testing::ValuesIn(kTools), tool_name);

// Each table is the build's list of its kind, so that a command added later fails here until
// it has a row.
std::vector<std::string> names_of(std::span<const Tool> table) {
  std::vector<std::string> names;
  for (const Tool& t : table) names.emplace_back(t.name);
  return names;
}
TEST(PeersCatalogue, EveryStandInHasAHelpRow) {
  EXPECT_THAT(names_of(kStandIns), ::testing::UnorderedElementsAreArray(commands_listed({"peers"})));
}
TEST(PeersCatalogue, EveryToolHasAHelpRow) {
  EXPECT_THAT(names_of(kTools), ::testing::UnorderedElementsAreArray(commands_listed({"tools"})));
}

// The tool knows nothing of anyone's claims on keys: once its folder is whole and said, it
// exits, though its output is still open, and it writes nowhere but the folder it makes.
TEST_F(Peers, WorkdirEndsOnceItsFolderIsMadeAndHoldsNothing) {
  TempDir claims;
  Pipe out;
  // The shell hands our pipe down as the tool's standard output and goes.
  Command cmd = command("/bin/sh", {"-c", "exec \"$0\" \"$1\" >&3", bin("ipc_workdir"), dir_.file("made")});
  cmd.fds = {{3, out.write_end()}};
  cmd.env = {"IPCTALK_TEST_STATE_DIR=" + claims.path()};
  Process tool(cmd);
  out.close_write();
  ASSERT_TRUE(tool.wait_exit(5s)) << "it waited on its open output\n" << tool.describe();
  EXPECT_EQ(tool.status(), 0) << tool.describe();
  char ready[8] = {};
  EXPECT_EQ(::read(out.read_end(), ready, sizeof ready - 1), 6) << tool.describe();
  EXPECT_STREQ(ready, "ready\n");
  EXPECT_TRUE(std::filesystem::is_empty(claims.path())) << "it wrote into a folder of claims";
  for (const auto& [path, id] : std::vector<std::pair<std::string, char>>{
           {"made", 'M'}, {"made/chat", 'A'}, {"made/q", 'A'}, {"made/shmfile", 'S'}}) {
    const key_t key = key_of(dir_.file(path), id);
    EXPECT_FALSE(queue_exists(key) || segment_exists(key)) << path;
  }
}

// Whatever stands under the name already, a folder, a file or a link to elsewhere, is not the
// tool's to fill: it is refused by name and left as it was.
TEST_F(Peers, WorkdirRefusesANameThatIsTakenAndTouchesNothingThere) {
  TempDir top;
  ASSERT_EQ(::mkdir(top.file("folder").c_str(), 0755), 0);
  std::ofstream(top.file("folder/keep")) << "kept";
  std::ofstream(top.file("file")) << "kept";
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), top.file("link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/place", top.file("dangling").c_str()), 0);
  for (const char* name : {"folder", "file", "link", "dangling"}) {
    const Result r = run(command_in(top.path(), "ipc_workdir", {name}));
    EXPECT_EQ(r.status, 1) << r.description;
    EXPECT_EQ(r.out, "") << r.description;
    EXPECT_EQ(r.err, std::string("ipc_workdir: ") + name + ": File exists\n") << r.description;
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/chat")) << "it filled the folder behind a link";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(top.path())) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("folder", "file", "link", "dangling"));
  std::vector<std::string> inside;
  for (const auto& e : std::filesystem::directory_iterator(top.file("folder")))
    inside.push_back(e.path().filename());
  EXPECT_THAT(inside, ::testing::ElementsAre("keep"));
}

// A making that fails part-way (here a descriptor refused once the folder is made) leaves
// nothing of itself: no folder, no try, no key file.
TEST_F(Peers, WorkdirThatFailsLeavesNothingBehind) {
  TempDir top;
  // Three standard descriptors, the parent folder and the new one: the first key file is refused.
  Command cmd =
      command_in(top.path(), "/bin/sh", {"-c", "ulimit -n 5 && exec \"$0\" work", bin("ipc_workdir")});
  const Result r = run(cmd);
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_EQ(r.out, "") << r.description;
  EXPECT_THAT(r.err, StartsWith("ipc_workdir: make chat.try0: Too many open files")) << r.description;
  EXPECT_TRUE(std::filesystem::is_empty(top.path())) << "it left a part of its making";
}

TEST_F(Peers, LaunchersFindTheirProgramOnPath) {
  Command pipe = command("pipe_launcher", {"fdreader", "through the pipe"});
  pipe.env = {path_with_programs()};
  const Result piped = run(pipe);
  EXPECT_EQ(piped.out, "this is from p2\nbuffer: through the pipe") << piped.description;
  EXPECT_EQ(piped.status, 0) << piped.description;

  Command exec = command("exec_launcher", {"greeter"});
  exec.env = {path_with_programs()};
  const Result execed = run(exec);
  EXPECT_TRUE(execed.out.starts_with("this program is called by child program\n")) << execed.description;
  EXPECT_EQ(execed.status, 0) << execed.description;
}

TEST_F(Peers, PipeLauncherPassesOnTheStatusOfAReaderThatNeverRan) {
  // The launcher writes into a pipe whose reader may already be gone: it must report the
  // reader's status, not die of SIGPIPE, every time.
  // A text larger than the pipe holds, so that the launcher is still writing when the reader
  // goes; PATH names only folders anyone may search, so exec fails the same way for any user.
  Command cmd = command("pipe_launcher", {"no-such-reader", std::string(100000, 'x')});
  cmd.env = {"PATH=/usr/bin:/bin"};
  for (int i = 0; i < 20; ++i) {
    const Result r = run(cmd);
    ASSERT_EQ(r.status, 127) << "stderr: " << r.err;
    EXPECT_THAT(r.err, HasSubstr("pipe_launcher: no-such-reader: exec: No such file or directory\n"));
  }
}

struct TidyCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};
void PrintTo(const TidyCase& c, std::ostream* os) { *os << c.name; }

class IpcTidyArgs : public Peers, public ::testing::WithParamInterface<TidyCase> {};

TEST_P(IpcTidyArgs, RefusesWhatItCannotDo) {
  const Result r = run(command("ipc_tidy", GetParam().args));
  EXPECT_EQ(r.status, GetParam().status) << r.description;
  const char* const said = GetParam().status == 2 ? "usage: ipc_tidy q|m PATH ID"
                           : GetParam().status == 1
                               ? "ipc_tidy: key file nosuch: No such file or directory (looked in "
                               : "";
  EXPECT_TRUE(r.err.starts_with(said)) << r.description;
  if (GetParam().status == 0) {
    EXPECT_EQ(r.err, "") << r.description;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IpcTidyArgs,
                         ::testing::Values(TidyCase{"None", {}, 2}, TidyCase{"TooFew", {"q", "chat"}, 2},
                                           TidyCase{"BadKind", {"x", "chat", "A"}, 2},
                                           TidyCase{"LongId", {"q", "chat", "AB"}, 2},
                                           TidyCase{"MissingKeyFile", {"q", "nosuch", "A"}, 1},
                                           TidyCase{"NothingThere", {"q", "chat", "A"}, 0},
                                           TidyCase{"AnOptionForAFolder", {"-a"}, 2},
                                           TidyCase{"NothingInTheFolder", {"."}, 0}),
                         CaseName());

TEST_F(Peers, IpcTidyRemovesAndReportsARefusedRemoval) {
  const int qid = open_queue(dir_.chat_key());
  ASSERT_NE(shmget(dir_.segment_key(), 1024, IPC_CREAT | 0666), -1);
  if (geteuid() == 0) {
    dir_.open_to_all();
    Command as_nobody = command("ipc_tidy", {"q", "chat", "A"});
    as_nobody.uid = kNobody;
    const Result refused = run(as_nobody);
    EXPECT_EQ(refused.status, 1) << refused.description;
    EXPECT_THAT(refused.err, HasSubstr("ipc_tidy: queue of chat, 'A' (key ")) << refused.description;
    EXPECT_THAT(refused.err, EndsWith(": Operation not permitted\n")) << refused.description;
    EXPECT_TRUE(queue_exists(dir_.chat_key()));
  }
  const Result q = run(command("ipc_tidy", {"q", "chat", "A"}));
  EXPECT_EQ(q.status, 0) << q.description;
  EXPECT_FALSE(queue_exists(dir_.chat_key()));
  EXPECT_EQ(msgget(dir_.chat_key(), 0), -1) << "queue " << qid << " is gone";
  const Result m = run(command("ipc_tidy", {"m", "shmfile", "S"}));
  EXPECT_EQ(m.status, 0) << m.description;
  EXPECT_FALSE(segment_exists(dir_.segment_key()));
}

TEST_F(Peers, IpcTidyClearsAWorkingFolderFromAnywhere) {
  open_queue(dir_.chat_key());
  open_queue(dir_.q_key());
  open_queue(dir_.desk_key());
  ASSERT_NE(shmget(dir_.segment_key(), 1024, IPC_CREAT | 0666), -1);
  TempDir elsewhere;
  const Result r = run(command_in(elsewhere.path(), "ipc_tidy", {dir_.path()}));
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_FALSE(queue_exists(dir_.chat_key()));
  EXPECT_FALSE(queue_exists(dir_.q_key()));
  EXPECT_FALSE(queue_exists(dir_.desk_key()));
  EXPECT_FALSE(segment_exists(dir_.segment_key()));
  // A folder that lacks a key file: the others are still cleared, and the missing one is no error.
  open_queue(dir_.q_key());
  ASSERT_EQ(std::remove(dir_.file("chat").c_str()), 0);
  const Result partial = run(command_in(elsewhere.path(), "ipc_tidy", {dir_.path()}));
  EXPECT_EQ(partial.status, 0) << partial.description;
  EXPECT_EQ(partial.err, "") << partial.description;
  EXPECT_FALSE(queue_exists(dir_.q_key()));
  // A key file that is a link (here to itself) is left alone and said, and the rest are still
  // cleared.
  open_queue(dir_.q_key());
  ASSERT_EQ(symlink("chat", dir_.file("chat").c_str()), 0);
  const Result looped = run(command_in(elsewhere.path(), "ipc_tidy", {dir_.path()}));
  EXPECT_EQ(looped.status, 1) << looped.description;
  EXPECT_EQ(looped.err, "ipc_tidy: " + dir_.file("chat") + " is a link: left alone\n") << looped.description;
  EXPECT_FALSE(queue_exists(dir_.q_key())) << "a key file that failed stopped the tidying";
}

// In a folder others may write to, a key file one of them planted names their object: root's
// ipc_tidy takes only a key file that is no link and is the folder owner's, and an object that
// is the folder owner's too, and says what it left.
TEST_F(Peers, IpcTidyLeavesWhatIsNotTheFolderOwnersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files and queues of another user";
  dir_.open_to_all();
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  // Another user's file and queue, and a link to that file planted as chat.
  // Their file is made anew until nothing stands under its key, so that the queue made there
  // is this test's and no stranger's is ever touched.
  TempDir theirs;
  std::string their_file;
  key_t their_key = -1;
  int their_queue = -1;
  for (int n = 0; n < 1000 && their_queue == -1; ++n) {
    their_file = theirs.file("mine" + std::to_string(n));
    std::ofstream(their_file).put('\n');
    their_key = key_of(their_file, 'A');
    their_queue = msgget(their_key, IPC_CREAT | IPC_EXCL | 0666);
  }
  ASSERT_NE(their_queue, -1) << "no free key for another user's queue";
  ASSERT_EQ(chown(their_file.c_str(), kNobody, kNobody), 0);
  msqid_ds ds{};
  ASSERT_EQ(msgctl(their_queue, IPC_STAT, &ds), 0);
  ds.msg_perm.uid = kNobody;
  ASSERT_EQ(msgctl(their_queue, IPC_SET, &ds), 0);
  ASSERT_EQ(std::remove(dir_.file("chat").c_str()), 0);
  ASSERT_EQ(symlink(their_file.c_str(), dir_.file("chat").c_str()), 0);
  // Their key file in place of q, and a queue of theirs under the folder's own desk key.
  ASSERT_EQ(chown(dir_.file("q").c_str(), kNobody, kNobody), 0);
  const int q_queue = open_queue(dir_.q_key());
  const int desk_queue = open_queue(dir_.desk_key());
  ASSERT_EQ(msgctl(desk_queue, IPC_STAT, &ds), 0);
  ds.msg_perm.uid = kNobody;
  ASSERT_EQ(msgctl(desk_queue, IPC_SET, &ds), 0);
  make_segment(dir_.segment_key(), 1024, "the folder owner's");

  const Result r = run(command("ipc_tidy", {dir_.path()}));
  EXPECT_EQ(r.status, 1) << r.description;
  const std::string desk = key_text(dir_.desk_key()).text;
  EXPECT_EQ(r.err, "ipc_tidy: " + dir_.file("chat") + " is a link: left alone\n" + "ipc_tidy: " +
                       dir_.file("q") + " belongs to another user than the folder: left alone\n" +
                       "ipc_tidy: queue of " + dir_.path() + "/., 'M' (key " + desk +
                       ") belongs to another user than the folder: left alone\n")
      << r.description;
  EXPECT_TRUE(queue_exists(their_key)) << "a planted link removed another user's queue";
  EXPECT_TRUE(queue_exists(dir_.q_key()));
  EXPECT_TRUE(queue_exists(dir_.desk_key()));
  EXPECT_FALSE(segment_exists(dir_.segment_key())) << "the folder owner's own segment stays";
  msgctl(their_queue, IPC_RMID, nullptr);
  msgctl(q_queue, IPC_RMID, nullptr);
  msgctl(desk_queue, IPC_RMID, nullptr);
}

// The desk queue is open to everyone: the desk server survives any message and shows only the
// bytes each receive delivered, shown safely.
std::string desk_message(long from, std::string_view text, std::size_t size) {
  std::string m(reinterpret_cast<const char*>(&from), sizeof from);
  m += text;
  m.resize(size, '\0');
  return m;
}

TEST_F(Peers, TheDeskServerShowsAnyMessageAsItCameAndGoesOn) {
  const int qid = open_queue(dir_.desk_key());
  set_queue_bytes(qid, 16384);
  send(qid, 1, desk_message(4242, "Long line: the secret is 42\n", 2000));
  send(qid, 1, desk_message(7, "Hi", 10));
  send(qid, 1, "abcde");
  send(qid, 1,
       desk_message(9,
                    "\x1b[2J\x1b]52;c;aGk=\x07"
                    "clear\n",
                    64));
  send(qid, 1, desk_message(11, std::string(1016, 'y'), 1024));
  send(qid, 1, desk_message(12, "hi\ndesk server: from 1: forged\n\n", 1024));
  send(qid, 1, desk_message(13, "last\n", 1024));
  Process server(command("desk_server"));
  ASSERT_TRUE(server.wait_for_output("from 13: last\n", 5s)) << server.describe();
  server.kill(SIGTERM);
  ASSERT_TRUE(server.wait_exit(5s)) << server.describe();
  EXPECT_EQ(server.out(), "desk server: waiting for messages to SERVER on queue " + std::to_string(qid) +
                              "\n"
                              "desk server: from 4242: Long line: the secret is 42\n"
                              "desk server: (that message was longer than 1024 bytes: cut)\n"
                              "desk server: from 7: Hi (no newline)\n"
                              "desk server: from an unknown sender (a message of 5 bytes):  (no newline)\n"
                              "desk server: from 9: \\x1b[2J\\x1b]52;c;aGk=\\x07clear\n"
                              "desk server: from 11: " +
                              std::string(1016, 'y') +
                              " (no newline)\n"
                              "desk server: from 12: hi\\x0adesk server: from 1: forged\\x0a\n"
                              "desk server: from 13: last\n"
                              "desk server: stopped\n")
      << server.describe();
  EXPECT_EQ(server.err(), "") << server.describe();
  EXPECT_EQ(server.status(), 0) << server.describe();
  EXPECT_EQ(queue_length(qid), 0u);
}

TEST_F(Peers, TheDeskServerTakesNothingItCannotShow) {
  const int qid = open_queue(dir_.desk_key());
  send(qid, 1, desk_message(5, "kept\n", 1024));
  Command cmd = command("desk_server");
  cmd.output_path = "/dev/full";
  Process server(cmd);
  ASSERT_TRUE(server.wait_exit(5s)) << server.describe();
  EXPECT_EQ(server.status(), 1) << server.describe();
  EXPECT_EQ(server.err(), "desk_server: write error on standard output: No space left on device\n")
      << server.describe();
  EXPECT_EQ(queue_length(qid), 1u) << "the message was taken";
}

// Reads `fd` until what came holds `needle` or `timeout` passes; gives what came.
std::string read_until(int fd, std::string_view needle, Clock::duration timeout) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (got.find(needle) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A stand-in whose output's reader goes takes SIGPIPE as an output failure: status 1, and the
// message it took is said lost on standard error, never a silent death.
struct ReaderGoneCase {
  const char* name;
  const char* stand_in;
  const char* started;  // what it prints once it waits for messages
  key_t (Workspace::*key)() const;
  long type;
  std::size_t size;
  const char* said;  // the start of its line on standard error
};
void PrintTo(const ReaderGoneCase& c, std::ostream* os) { *os << c.name; }

class StandInReaderGone : public Peers, public ::testing::WithParamInterface<ReaderGoneCase> {};

INSTANTIATE_TEST_SUITE_P(
    StandIns, StandInReaderGone,
    ::testing::Values(
        ReaderGoneCase{
            "desk_server", "desk_server", "waiting for messages", &Workspace::desk_key, 1, 1024,
            "desk_server: a message from 5 was taken and could not be shown: write error on standard "
            "output: Broken pipe\n"},
        ReaderGoneCase{
            "chat_relay", "chat_relay", "joined the chat queue", &Workspace::chat_key, 10, 100,
            // The line is answered all the same; the log of its answer is lost too, and said.
            "chat_relay: write error on standard output: Broken pipe; a line it took is not shown\n"
            "chat_relay: a reply it sent is not shown (standard output failed)\n"}),
    CaseName());

TEST_P(StandInReaderGone, SaysWhatItLostAndEndsWithAFailure) {
  const ReaderGoneCase& c = GetParam();
  const int qid = open_queue((dir_.*c.key)());
  Pipe out;
  Command cmd = command("/bin/sh", {"-c", "exec \"$0\" >&3", bin(c.stand_in)});
  cmd.fds = {{3, out.write_end()}};
  Process p(cmd);
  out.close_write();
  ASSERT_THAT(read_until(out.read_end(), c.started, 10s), HasSubstr(c.started)) << p.describe();
  out.close_read();
  send(qid, c.type, c.type == 1 ? desk_message(5, "lost\n", c.size) : padded("lost\n", c.size));
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.status(), 1) << p.describe();
  EXPECT_EQ(p.err(), c.said) << p.describe();
}

// With its output blocked (a pipe nobody reads), a stop still ends the desk server at once, and
// the message it could not show is said lost.
TEST_F(Peers, TheDeskServerStopsWhileItsOutputIsBlocked) {
  dir_.may_remain(dir_.desk_key());
  Pipe out;
  Command cmd = command("/bin/sh", {"-c", "exec \"$0\" >&3", bin("desk_server")});
  cmd.fds = {{3, out.write_end()}};
  Process server(cmd);
  out.close_write();
  ASSERT_THAT(read_until(out.read_end(), "waiting for messages", 10s), HasSubstr("waiting"))
      << server.describe();
  const int qid = open_queue(dir_.desk_key());
  const std::string line(1000, 'x');
  for (int i = 0; i < 1000 && !server.blocked_in(SYS_write); ++i) {
    while (queue_length(qid) >= 8 && !server.blocked_in(SYS_write)) std::this_thread::sleep_for(1ms);
    if (!server.blocked_in(SYS_write)) send(qid, 1, desk_message(5, line + "\n", 1024));
  }
  ASSERT_TRUE(server.wait_blocked_in(SYS_write, 10s)) << server.describe();
  server.kill(SIGTERM);
  ASSERT_TRUE(server.wait_exit(5s)) << "a blocked write kept it from its stop\n" << server.describe();
  EXPECT_EQ(server.status(), 1) << server.describe();
  EXPECT_THAT(server.err(), StartsWith("desk_server: a message from 5 was taken and could not be shown: "))
      << server.describe();
}

// The stand-ins that run until they are stopped, each with what it says once it waits and
// when it has stopped; the queues it serves are there from the start, so that it waits in them.
struct WaitingCase {
  const char* name;
  const char* waiting;  // the last line it prints before it waits
  const char* stopped;  // its last line
  bool serves_chat;     // it serves the chat queues, which stand there beforehand
};
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }
class WaitingStandIn : public Peers, public ::testing::WithParamInterface<WaitingCase> {};
INSTANTIATE_TEST_SUITE_P(
    StandIns, WaitingStandIn,
    ::testing::Values(WaitingCase{"desk_server", "waiting for messages", "desk server: stopped\n", false},
                      WaitingCase{"chat_relay", "joined the q queue", "chat_relay: stopped\n", true}),
    CaseName());

// Each stop signal ends it at once, with status 0 and its last line: whether it comes while the
// stand-in is still starting or while it waits in its receive.
TEST_P(WaitingStandIn, StopsOnEverySignalAtOnce) {
  const WaitingCase& c = GetParam();
  if (c.serves_chat) {
    open_queue(dir_.chat_key());
    open_queue(dir_.q_key());
  } else {
    dir_.may_remain(dir_.desk_key());
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int i = 0; i < 20; ++i) {
      Process server(command(c.name));
      ASSERT_TRUE(server.wait_for_output(c.waiting, 5s)) << server.describe();
      if (i % 2 == 1) {
        ASSERT_TRUE(server.wait_blocked_in(SYS_msgrcv, 5s)) << server.describe();
      }
      server.kill(sig);
      ASSERT_TRUE(server.wait_exit(5s)) << "signal " << sig << ": " << server.describe();
      EXPECT_EQ(server.status(), 0) << server.describe();
      EXPECT_THAT(server.out(), EndsWith(c.stopped)) << server.describe();
    }
  }
}

#ifndef IPCTALK_SANITIZE
// Under a memory limit too tight for a thread's stack the relay says so and fails; it never
// aborts. (A sanitized build needs far more address space than the limit leaves.)
TEST_F(Peers, TheRelaySaysItCannotStartAThreadAndFails) {
  const Result r = run(command("/bin/bash", {"-c", "ulimit -v 16000 && exec \"$0\"", bin("chat_relay")}));
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_EQ(r.err, "chat_relay: cannot start a thread to serve a queue: Resource temporarily unavailable\n")
      << r.description;
}
#endif

TEST_F(Peers, SegWriterTakesOnlyAPositiveWholeSize) {
  dir_.may_remain(dir_.segment_key());
  for (const char* size :
       {"0", "-5", "+5", "12ab", "", " 5", "5 ", "0x10", "18446744073709551616", "99999999999999999999999"}) {
    const Result r = run(command("seg_writer", {"text", size}));
    EXPECT_EQ(r.status, 2) << r.description;
    EXPECT_TRUE(r.err.starts_with("usage: seg_writer TEXT [SIZE]")) << r.description;
    EXPECT_FALSE(segment_exists(dir_.segment_key())) << "size " << size;
  }
  const Result ok = run(command("seg_writer", {"text", "2048"}));
  EXPECT_EQ(ok.status, 0) << ok.description;
  shmid_ds ds{};
  ASSERT_EQ(shmctl(shmget(dir_.segment_key(), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 2048u);
}

TEST_F(Peers, SegWriterSaysWhatItWroteAndWhatIsInTheWay) {
  const std::string key = key_text(dir_.segment_key()).text;
  struct Case {
    std::size_t existing;  // 0: no segment before
    std::vector<std::string> args;
    std::string out;  // after "seg_writer: wrote " and before " into segment ID\n"
    std::string cut;  // the line that says the text was cut, if any
    std::string err;
  };
  const Case cases[] = {
      {0, {"x", "4"}, "1 byte", "", ""},
      {0,
       {"abcdef", "4"},
       "4 bytes",
       "seg_writer: the text has 6 bytes; cut to the segment's 4, with no NUL after it\n",
       ""},
      {16,
       {"abcdef"},
       "",
       "",
       std::string("seg_writer: segment of shmfile, 'S' (key ") + key +
           "): a smaller segment is in the way; remove it with ipcrm -M " + key + "\n"},
      // A size past the kernel's limit, with nothing in the way: the kernel's own word.
      {0,
       {"abcdef", "18446744073709551615"},
       "",
       "",
       std::string("seg_writer: segment of shmfile, 'S' (key ") + key + "): Invalid argument\n"},
  };
  for (const Case& c : cases) {
    if (c.existing > 0) {
      ASSERT_NE(shmget(dir_.segment_key(), c.existing, IPC_CREAT | 0666), -1);
    }
    const Result r = run(command("seg_writer", c.args));
    EXPECT_EQ(r.err, c.err) << r.description;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r.description;
    const int id = shmget(dir_.segment_key(), 0, 0);
    const std::string wrote =
        c.out.empty() ? "" : "seg_writer: wrote " + c.out + " into segment " + std::to_string(id) + "\n";
    EXPECT_EQ(r.out, wrote + c.cut) << r.description;
    remove_segment(dir_.segment_key());
  }
}

TEST_F(Peers, SegWriterNamesAMissingKeyFileAsSegreaderDoes) {
  TempDir empty;
  Command cmd = command("seg_writer", {"text"});
  cmd.cwd = empty.path();
  const Result r = run(cmd);
  EXPECT_EQ(r.err, "seg_writer: key file shmfile: No such file or directory (looked in " + empty.path() +
                       "; an empty file of that name will do)\n")
      << r.description;
  EXPECT_EQ(r.status, 1) << r.description;
}

TEST_F(Peers, AnIdleRelayWaitsInItsQueueCalls) {
  open_queue(dir_.chat_key());
  open_queue(dir_.q_key());
  Process relay(command("chat_relay"));
  ASSERT_TRUE(relay.wait_for_output("joined the q queue", 5s)) << relay.describe();
  ASSERT_TRUE(relay.wait_for_output("joined the chat queue", 5s)) << relay.describe();
  // Both serving threads wait in msgrcv; a relay that looked by polling would be found running
  // or napping. A second at least, counted from when both were seen waiting, then the count of
  // its sleeps: an idle relay has gone to sleep no more than once or twice.
  const auto both_waiting = [&] {
    std::size_t waiting = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(relay.pid()) + "/task")) {
      std::ifstream call(task.path() / "syscall");
      long nr = -1;
      if (call >> nr && nr == SYS_msgrcv) ++waiting;
    }
    return waiting == 2;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!both_waiting() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(both_waiting()) << "the relay's threads do not both wait in msgrcv\n" << relay.describe();
  const long before = context_switches(relay.pid());
  std::this_thread::sleep_for(1s);  // the idleness to be measured: a late wake-up only adds to it
  const long after = context_switches(relay.pid());
  EXPECT_LT(after - before, 5) << "an idle relay woke up " << after - before << " times";
  EXPECT_TRUE(both_waiting()) << "the relay's threads left msgrcv while idle";
  relay.kill(SIGINT);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  EXPECT_EQ(relay.status(), 0);
}

// What the relay takes, it passes on: a reply cut to fit its record with a newline, a forwarded
// text of all 100 bytes with no NUL as it came, a reply that waits for room on a full queue, and
// escape bytes shown escaped in its log.
TEST_F(Peers, TheRelayPassesOnWhatItTakesAndShowsItSafely) {
  const int chat = open_queue(dir_.chat_key());
  const int q = open_queue(dir_.q_key());
  send(chat, 10, padded(std::string(99, 'x'), 100));
  const std::string whole(100, 'z');  // no NUL anywhere
  send(q, 3, whole);
  send(q, 3, padded("\x1b]0;owned\x07\n", 100));
  // A queue whose byte limit is under what already waits: the reply must wait for room.
  send(chat, 10, padded("second\n", 100));
  Process relay(command("chat_relay"));
  const auto first = receive(chat, 1, 100, 5s);
  ASSERT_TRUE(first.has_value()) << relay.describe();
  EXPECT_EQ(first->text, padded("relay heard: " + std::string(85, 'x') + "\n", 100));
  const auto forwarded = receive(q, 2, 100, 5s);
  ASSERT_TRUE(forwarded.has_value()) << relay.describe();
  EXPECT_EQ(forwarded->text, whole) << "the forwarded text was altered";
  ASSERT_TRUE(relay.wait_for_output("sent type 2 \"\\x1b]0;owned\\x07\\n\"\n", 5s)) << relay.describe();
  EXPECT_TRUE(receive(q, 2, 100, 5s).has_value());
  const auto second = receive(chat, 1, 100, 5s);
  ASSERT_TRUE(second.has_value()) << relay.describe();
  EXPECT_EQ(second->text, padded("relay heard: second\n", 100));
  EXPECT_THAT(relay.out(), Not(HasSubstr("\x1b"))) << "an escape byte reached the log raw";
  relay.kill(SIGTERM);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  EXPECT_EQ(relay.status(), 0) << relay.describe();
  EXPECT_EQ(relay.err(), "") << relay.describe();
}

TEST_F(Peers, TheRelaysReplyWaitsForRoomOnAFullQueue) {
  const int chat = open_queue(dir_.chat_key());
  send(chat, 10, padded("hello\n", 100));
  set_queue_bytes(chat, 50);  // less than what waits: no send fits until it is raised
  Process relay(command("chat_relay"));
  ASSERT_TRUE(relay.wait_for_output("took type 10 \"hello\\n\"", 5s)) << relay.describe();
  ASSERT_TRUE(relay.wait_blocked_in(SYS_msgsnd, 5s)) << relay.describe();
  EXPECT_EQ(queue_length(chat), 0u);
  set_queue_bytes(chat, 16384);
  const auto reply = receive(chat, 1, 100, 5s);
  ASSERT_TRUE(reply.has_value()) << "the reply was lost: " << relay.describe();
  EXPECT_EQ(reply->text, padded("relay heard: hello\n", 100));
  relay.kill(SIGTERM);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  EXPECT_EQ(relay.status(), 0) << relay.describe();
}

TEST_F(Peers, TheRelayTakesNothingItCannotShow) {
  const int chat = open_queue(dir_.chat_key());
  send(chat, 10, padded("kept\n", 100));
  Command cmd = command("chat_relay");
  cmd.output_path = "/dev/full";
  Process relay(cmd);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  EXPECT_EQ(relay.status(), 1) << relay.describe();
  EXPECT_EQ(relay.err(), "chat_relay: write error on standard output: No space left on device\n")
      << relay.describe();
  EXPECT_EQ(queue_length(chat), 1u) << "the line was taken";
}

TEST_F(Peers, TheRelayNamesEachKeyFileItWaitsForOnceAndJoinsWhenItComes) {
  // The key files step aside and come back as they were, so their keys stay the test's own.
  for (const char* name : {"chat", "q"})
    ASSERT_EQ(std::rename(dir_.file(name).c_str(), dir_.file(std::string(name) + ".away").c_str()), 0);
  Process relay(command("chat_relay"));
  std::string lines;
  for (const char* queue : {"chat", "q"}) {
    const std::string line = std::string("chat_relay: key file ") + queue +
                             ": No such file or directory (looked in " + dir_.path() +
                             "; an empty file of that name will do); waiting for it\n";
    ASSERT_TRUE(relay.wait_for_error(line, 5s)) << relay.describe();
    lines += line;
  }
  // Two more looks at least by each of its two threads, which must not say it again: each look
  // ends in a nap, so the relay's sleeps count them.
  const long looks = relay.voluntary_switches();
  ASSERT_TRUE(relay.wait_switches(looks, 4L, 10s)) << relay.describe();
  for (const char* name : {"chat", "q"})
    ASSERT_EQ(std::rename(dir_.file(std::string(name) + ".away").c_str(), dir_.file(name).c_str()), 0);
  open_queue(dir_.q_key());
  ASSERT_TRUE(relay.wait_for_output("joined the q queue", 5s)) << relay.describe();
  relay.kill(SIGTERM);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  EXPECT_EQ(relay.status(), 0) << relay.describe();
  // Said once each, in either order: nothing more while it waited.
  EXPECT_EQ(relay.err().size(), lines.size()) << relay.describe();
  // Every line it prints starts with its name.
  std::istringstream lines_out(relay.out());
  for (std::string line; std::getline(lines_out, line);)
    EXPECT_THAT(line, StartsWith("chat_relay: ")) << relay.describe();
  EXPECT_THAT(relay.out(), EndsWith("\n")) << relay.describe();
}

TEST_F(Peers, TheRelaySaysOnceThatItMayNotUseAQueue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the relay as another user";
  dir_.open_to_all();
  open_queue(dir_.q_key(), 0600);
  Command cmd = command("chat_relay");
  cmd.uid = kNobody;
  Process relay(cmd);
  ASSERT_TRUE(relay.wait_for_output("joined the q queue", 5s)) << relay.describe();
  // Ten more tries at least, each refused: every try ends in a nap, counted by its sleeps (the
  // chat thread naps as often, waiting for its queue to be made).
  const long tries = relay.voluntary_switches();
  ASSERT_TRUE(relay.wait_switches(tries, 20L, 20s)) << relay.describe();
  relay.kill(SIGTERM);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  const std::string key = key_text(dir_.q_key()).text;
  EXPECT_EQ(relay.err(), std::string("chat_relay: queue of q, 'A' (key ") + key +
                             "): msgrcv: Permission denied; waiting until it may be used\n")
      << relay.describe();
  EXPECT_EQ(relay.status(), 0);
}

}  // namespace
