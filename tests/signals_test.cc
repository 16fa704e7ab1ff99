// Every command of the build against every signal a user or a shell sends it (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE, SIGQUIT, SIGKILL), caught where it waits: how it ends and what it leaves,
// and that its page's SIGNALS section says the same. One row a command, taken from the build's
// own lists, so that a command added later fails here until it has one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;

namespace {

// What a command may leave when a signal ends it.
enum class Left { kNothing, kChatQueue, kQQueue, kDeskQueue, kSegment, kFolder };

struct Row {
  const char* name;
  std::vector<std::string> args;
  void (*prepare)(Workspace& w);
  long waits_in;              // the call it is caught in
  bool output_blocked;        // its standard output (or its child's) a full pipe no one reads
  bool errors_blocked;        // the same for its standard error
  std::vector<int> stops;     // end it with status 0 and its stop line
  std::vector<int> ignored;   // change nothing
  std::vector<int> deferred;  // wait until what it writes is out, then end it
  std::vector<int> cleans;    // end it with its object removed
  Left left;                  // what any other ending leaves
  const char* says = "";      // its stop line, or what a deferred stop still writes
  // A command has a row for each wait it has: `wait` names this one (the first row of a
  // command names none), `input` is written to it once it runs, and `after_wait` changes the
  // world once it waits (a queue filled to the last byte, so that nothing can go back).
  const char* wait = "";
  const char* input = "";
  void (*after_wait)(Workspace& w) = nullptr;
  int stop_status = 0;     // of a stop: 1 where what it held is named, lost
  const char* names = "";  // what a stop says on standard error of what it held
};

void nothing(Workspace&) {}
void both_chat_queues(Workspace& w) {
  open_queue(w.chat_key());
  open_queue(w.q_key());
}
void write_segment(Workspace& w) { make_segment(w.segment_key(), 1024, "the text"); }
// A talker1 line of one byte on a chat queue of 200 bytes that a stranger's message fills but
// for that byte: once the relay takes the line, its reply of 100 bytes has no room.
void relay_reply_blocked(Workspace& w) {
  const int chat = open_queue(w.chat_key());
  set_queue_bytes(chat, 200);
  send(chat, 99, std::string(199, 's'));
  send(chat, 10, "x");
  open_queue(w.q_key());
}
// More than a stream's buffer, so that what it copies is written while the input stays open.
const std::string kLongInput(16384, 'x');
// The byte the relay freed, taken by another sender: the line cannot go back.
void fill_freed_byte(Workspace& w) { send(open_queue(w.chat_key()), 98, "y"); }
void waiting_q(Workspace& w) { send(open_queue(w.q_key()), 3, padded("waits\n", 100)); }
// A key file that ipc_tidy refuses (a link) before the q queue, which it has not reached yet.
void link_before_q(Workspace& w) {
  waiting_q(w);
  const std::string chat = w.file("chat");
  ASSERT_EQ(unlink(chat.c_str()), 0);
  ASSERT_EQ(symlink("q", chat.c_str()), 0);
}

const std::vector<Row>& rows() {
  const std::vector<int> stop_set = {SIGINT, SIGTERM, SIGHUP};
  static const std::vector<Row> r = {
      {"talker1",
       {},
       nothing,
       SYS_read,
       false,
       false,
       {},
       {},
       {},
       {SIGINT, SIGTERM, SIGHUP, SIGPIPE},
       Left::kChatQueue},
      // Its line sent, it waits for the reply: it holds nothing taken from a queue.
      {"talker1",
       {},
       nothing,
       SYS_msgrcv,
       false,
       false,
       {},
       {},
       {},
       {SIGINT, SIGTERM, SIGHUP, SIGPIPE},
       Left::kChatQueue,
       "",
       "receive",
       "a line\n"},
      {"talker2", {}, nothing, SYS_read, false, false, {}, {}, {}, {}, Left::kQQueue},
      {"talker2",
       {},
       nothing,
       SYS_msgrcv,
       false,
       false,
       {},
       {},
       {},
       {},
       Left::kQQueue,
       "",
       "receive",
       "a line\n"},
      {"talker3", {}, nothing, SYS_read, false, false, {}, {}, {}, {}, Left::kQQueue},
      {"talker3",
       {},
       nothing,
       SYS_msgrcv,
       false,
       false,
       {},
       {},
       {},
       {},
       Left::kQQueue,
       "",
       "receive",
       "a line\n"},
      {"poster", {}, nothing, SYS_read, false, false, {}, {}, {}, {}, Left::kDeskQueue},
      {"segreader", {}, write_segment, SYS_write, true, false, {}, {}, {}, {}, Left::kSegment},
      {"fdreader", {"0"}, nothing, SYS_read, false, false, {}, {}, {}, {}, Left::kNothing},
      {"fdreader",
       {"0"},
       nothing,
       SYS_write,
       true,
       false,
       {},
       {},
       {},
       {},
       Left::kNothing,
       "",
       "write",
       "text"},
      {"greeter", {}, nothing, SYS_write, true, false, {}, {}, {}, {}, Left::kNothing},
      {"chunkecho", {}, nothing, SYS_read, false, false, {}, {}, {}, {}, Left::kNothing},
      {"chunkecho",
       {},
       nothing,
       SYS_write,
       true,
       false,
       {},
       {},
       {},
       {},
       Left::kNothing,
       "",
       "write",
       kLongInput.c_str()},
      {"chat_relay",
       {},
       both_chat_queues,
       SYS_msgrcv,
       false,
       false,
       stop_set,
       {SIGPIPE},
       {},
       {},
       Left::kNothing,
       "chat_relay: stopped\n"},
      // It took a line and waits to send its reply on a queue with no room, the one it would put
      // the line back on: a stop names the line and ends with status 1.
      {"chat_relay",
       {},
       relay_reply_blocked,
       SYS_msgsnd,
       false,
       false,
       stop_set,
       {SIGPIPE},
       {},
       {},
       Left::kNothing,
       "chat_relay: stopped\n",
       "send",
       "",
       fill_freed_byte,
       1,
       "chat_relay: chat queue: a line it took could be neither passed on nor put back (Resource temporarily "
       "unavailable): type 10 \"x\"\n"},
      // Its first line waits for room in a pipe no one reads: a stop waits until the line is out,
      // then ends it with its stop line.
      {"chat_relay",
       {},
       both_chat_queues,
       SYS_write,
       true,
       false,
       stop_set,
       {SIGPIPE},
       stop_set,
       {},
       Left::kNothing,
       "chat_relay: stopped\n",
       "write"},
      {"desk_server",
       {},
       nothing,
       SYS_msgrcv,
       false,
       false,
       stop_set,
       {SIGPIPE},
       {},
       {},
       Left::kDeskQueue,
       "desk server: stopped\n"},
      // Its first line waits for room in a pipe no one reads: a stop waits until the line is out,
      // then ends it with its stop line.
      {"desk_server",
       {},
       nothing,
       SYS_write,
       true,
       false,
       stop_set,
       {SIGPIPE},
       stop_set,
       {},
       Left::kDeskQueue,
       "desk server: stopped\n",
       "write"},
      {"seg_writer",
       {"the text"},
       nothing,
       SYS_write,
       true,
       false,
       {},
       {SIGPIPE},
       stop_set,
       {},
       Left::kSegment,
       "seg_writer: wrote 8 bytes into segment"},
      {"pipe_launcher",
       {bin("fdreader"), "text"},
       nothing,
       SYS_wait4,
       true,
       false,
       {},
       {SIGPIPE},
       {},
       {},
       Left::kNothing},
      {"exec_launcher", {bin("greeter")}, nothing, SYS_wait4, true, false, {}, {}, {}, {}, Left::kNothing},
      {"ipc_tidy", {"."}, link_before_q, SYS_write, false, true, {}, {}, {}, {}, Left::kQQueue},
      {"ipc_peek", {"q", "q", "A"}, waiting_q, SYS_write, true, false, {}, {}, {}, {}, Left::kNothing},
#ifdef IPCTALK_HAVE_WATCH
      // Traced or sampled, it waits between reads in epoll_wait.
      {"ipc_watch", {"q", "q", "A"}, nothing, SYS_epoll_wait, false, false, {}, {}, {}, {}, Left::kNothing},
#endif
      {"ipc_workdir",
       {"made"},
       nothing,
       SYS_write,
       true,
       false,
       {},
       {SIGPIPE},
       stop_set,
       {},
       Left::kFolder,
       "ready\n"},
  };
  return r;
}

bool has(const std::vector<int>& set, int signal) {
  return std::find(set.begin(), set.end(), signal) != set.end();
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGKILL};

struct Case {
  Row row;
  int signal;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.row.name << c.row.wait << "/" << sigabbrev_np(c.signal);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Row& r : rows()) {
    for (const int s : kSignals) all.push_back({r, s});
  }
  return all;
}
std::string case_name(const testing::TestParamInfo<Case>& info) {
  const std::string wait = *info.param.row.wait != '\0' ? std::string("_") + info.param.row.wait : "";
  return std::string(info.param.row.name) + wait + "_SIG" + sigabbrev_np(info.param.signal);
}

// A pipe filled to the brim whose only reader is the test: a program that writes to it waits
// in its write until the test drains it.
class FullPipe {
 public:
  explicit FullPipe(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path);
    const std::string block(4096, 'x');
    while (::write(fd_, block.data(), block.size()) > 0) {
    }
    // A write of less than a page may still fit; fill to the last byte.
    while (::write(fd_, "x", 1) > 0) {
    }
  }
  ~FullPipe() { ::close(fd_); }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
  const std::string& path() const { return path_; }
  // Takes what the pipe holds, the filling included, so that a blocked writer goes on.
  void drain() {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) taken_.append(buf, static_cast<std::size_t>(n));
  }
  const std::string& taken() const { return taken_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string taken_;
};

// What became of a signal sent to a process: it ended (a zombie, not yet reaped), or the signal
// waits blocked in its mask. There is no event for either, so look again after a short nap.
enum class Taken { kEnded, kHeld, kUndecided };
Taken what_became_of(pid_t pid, int signal, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  const unsigned long bit = 1ul << (signal - 1);
  while (Clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return Taken::kEnded;
    unsigned long blocked = 0;
    unsigned long pending = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return Taken::kEnded;
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoul(line.substr(7), nullptr, 16);
      if (line.rfind("ShdPnd:", 0) == 0) pending |= std::stoul(line.substr(7), nullptr, 16);
      if (line.rfind("SigPnd:", 0) == 0) pending |= std::stoul(line.substr(7), nullptr, 16);
    }
    if ((blocked & bit) != 0 && (pending & bit) != 0) return Taken::kHeld;
    std::this_thread::sleep_for(1ms);
  }
  return Taken::kUndecided;
}

// The page's SIGNALS section, rendered as a reader sees it: each tag's signals and what follows.
std::map<std::string, std::string> page_signals(const std::string& name) {
  const std::string page = std::string(IPCTALK_SOURCE_DIR) + "/man/" + name + ".1";
  const Result r =
      run(command_in("/", "/usr/bin/env", {"LC_ALL=C.UTF-8", "MANWIDTH=1000", "man", "-l", page}));
  std::map<std::string, std::string> said;
  std::istringstream in(r.out);
  bool inside = false;
  std::vector<std::string> tag;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      inside = line == "SIGNALS";
      continue;
    }
    if (!inside) continue;
    if (line.rfind("       SIG", 0) == 0) {
      tag.clear();
      std::istringstream names(line);
      for (std::string s; names >> s;) tag.push_back(s.substr(0, s.find(',')));
    } else if (line.rfind("              ", 0) == 0) {
      for (const std::string& s : tag) said[s] += line.substr(14) + " ";
    }
  }
  return said;
}

class EverySignal : public ProgramTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // SIGQUIT dumps core by default: none is wanted in the workspace or anywhere else.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  bool left(Left what) const {
    switch (what) {
      case Left::kNothing:
        return false;
      case Left::kChatQueue:
        return queue_exists(dir_.chat_key());
      case Left::kQQueue:
        return queue_exists(dir_.q_key());
      case Left::kDeskQueue:
        return queue_exists(dir_.desk_key());
      case Left::kSegment:
        return segment_exists(dir_.segment_key());
      case Left::kFolder: {
        struct stat st {};
        return lstat(dir_.file("made").c_str(), &st) == 0;
      }
    }
    return false;
  }
};

INSTANTIATE_TEST_SUITE_P(Signals, EverySignal, ::testing::ValuesIn(cases()), case_name);

// Caught where it waits, the command ends as the row says (an ignored signal changes nothing:
// SIGTERM after it ends it as SIGTERM alone would), leaves what the row says and nothing else
// (the workspace judges every queue and segment), and its page says both.
TEST_P(EverySignal, EndsAndLeavesWhatItsPageSays) {
  const Row& row = GetParam().row;
  const int signal = GetParam().signal;
  row.prepare(dir_);
  if (HasFailure()) return;
  TempDir pipes;
  FullPipe blocked(pipes.file("blocked"));
  Command cmd = command(row.name, row.args);
  cmd.env = {"PATH=" + bin("") + ":/usr/bin:/bin"};
  if (row.output_blocked) cmd.output_path = blocked.path();
  if (row.errors_blocked) cmd.error_path = blocked.path();
  Process p(cmd);
  if (*row.input != '\0') p.write(row.input);
  ASSERT_TRUE(p.wait_blocked_in(row.waits_in, 10s * slowdown())) << "it did not reach its wait\n"
                                                                 << p.describe();
  if (row.after_wait != nullptr) row.after_wait(dir_);
  if (HasFailure()) return;

  p.kill(signal);
  const int ending = has(row.ignored, signal) ? SIGTERM : signal;
  if (ending != signal) p.kill(SIGTERM);
  // A command caught in a blocked write either ends there or holds the stop until what it
  // writes is out; only then is the pipe drained, so that the write cannot go first.
  if (row.output_blocked || row.errors_blocked) {
    const Taken taken = what_became_of(p.pid(), ending, 10s * slowdown());
    EXPECT_EQ(taken, has(row.deferred, ending) ? Taken::kHeld : Taken::kEnded)
        << "0: it ended, 1: it holds the signal, 2: neither\n"
        << p.describe();
  }
  blocked.drain();
  ASSERT_TRUE(p.wait_exit(10s * slowdown())) << "it did not end\n" << p.describe();
  blocked.drain();
  if (has(row.stops, ending)) {
    EXPECT_EQ(p.status(), row.stop_status) << p.describe();
    // Where its output is the full pipe, the stop line is in what the test took from it.
    EXPECT_THAT(row.output_blocked ? blocked.taken() : p.out(), HasSubstr(row.says)) << p.describe();
    EXPECT_THAT(p.err(), HasSubstr(row.names)) << "what it held is not accounted for\n" << p.describe();
  } else {
    EXPECT_EQ(p.status(), 128 + ending) << p.describe();
  }
  if (has(row.deferred, ending)) {
    EXPECT_THAT(blocked.taken(), HasSubstr(row.says)) << "it ended before what it had to say was out\n"
                                                      << p.describe();
  }
  const bool leaves = row.left != Left::kNothing && !has(row.cleans, ending);
  EXPECT_EQ(left(row.left), leaves) << (leaves ? "nothing was left" : "its object was left") << "\n"
                                    << p.describe();
  // What the program left by design is the test's to remove; the workspace fails on anything else.
  if (row.left == Left::kChatQueue) remove_queue(dir_.chat_key());
  if (row.left == Left::kQQueue) remove_queue(dir_.q_key());
  if (row.left == Left::kDeskQueue) remove_queue(dir_.desk_key());
  if (row.left == Left::kSegment) remove_segment(dir_.segment_key());
  if (row.left == Left::kFolder) std::filesystem::remove_all(dir_.file("made"));

  const std::map<std::string, std::string> page = page_signals(row.name);
  const auto said = page.find(std::string("SIG") + sigabbrev_np(signal));
  ASSERT_NE(said, page.end()) << row.name << "(1) says nothing of SIG" << sigabbrev_np(signal);
  const std::string& text = said->second;
  if (has(row.ignored, signal)) {
    EXPECT_THAT(text, HasSubstr("is ignored")) << row.name << "(1): " << text;
    return;
  }
  EXPECT_THAT(text, HasSubstr(has(row.stops, signal) ? "ends with status 0" : "ends by that signal"))
      << row.name << "(1): " << text;
  if (has(row.stops, signal) && row.stop_status != 0) {
    EXPECT_THAT(text, HasSubstr("put back")) << row.name << "(1): " << text;
    EXPECT_THAT(text, HasSubstr("status " + std::to_string(row.stop_status))) << row.name << "(1): " << text;
  }
  if (leaves) {
    EXPECT_THAT(text, HasSubstr("left behind")) << row.name << "(1): " << text;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Nothing is left behind"))) << row.name << "(1): " << text;
  } else {
    EXPECT_THAT(text, HasSubstr("Nothing is left behind")) << row.name << "(1): " << text;
  }
}

// Every command the build makes has a row: the table is the build's list, not a choice.
TEST(SignalCatalogue, EveryCommandHasARow) {
  std::vector<std::string> listed;
  for (const Row& r : rows()) {
    if (*r.wait == '\0') listed.emplace_back(r.name);
  }
  expect_every_command(listed);
}

}  // namespace
