// Test harness: runs the built programs in a fresh directory, feeds their input, captures both
// output streams and the exit status under a deadline, and owns the kernel objects a test uses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Absolute path of a built program or stand-in.
std::string bin(std::string_view name);
// Whether `path` names one of the eight programs (not a stand-in, tool or helper).
bool is_program(std::string_view path);

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

enum class Input {
  kPipe,      // a pipe the test writes to (Process::write, close_stdin)
  kFile,      // the file `input_path`
  kTerminal,  // a pseudo-terminal, which is also standard output
};

struct Command {
  std::string program;  // a name from bin() or an absolute path
  std::vector<std::string> args;
  std::string cwd;
  Input input = Input::kPipe;
  std::string input_path;
  std::string output_path;          // when set, standard output goes to this file instead of a pipe
  std::string error_path;           // when set, standard error goes to this file instead of a pipe
  bool output_closed = false;       // standard output closed
  bool output_reader_gone = false;  // standard output a pipe whose reader has gone
  bool standard_closed = false;     // descriptors 0, 1 and 2 all closed at the start
  // Descriptors to hand down: {number in the child, descriptor in the test}.
  std::vector<std::pair<int, int>> fds;
  std::optional<uid_t> uid;     // run as this user (needs root)
  bool ignore_sigpipe = false;  // start with SIGPIPE ignored, as some launchers do
  bool ignore_sigint = false;   // start with SIGINT ignored, as a shell starts a background job
  // With Input::kPipe: the program's end of the pipe does not block, so a read of an empty pipe
  // whose writer is still open fails (EAGAIN): a read error after whatever input came.
  bool nonblocking_input = false;
  std::string preloaded_input;   // with Input::kPipe: in the pipe before the program starts
  std::vector<std::string> env;  // "NAME=VALUE" settings added to the test's environment
};

// A command that runs `program` with `args` in the folder `dir`.
inline Command command_in(const std::string& dir, std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.cwd = dir;
  return c;
}

// A running program, in a process group of its own (a terminal's in a session of its own).
// Destruction and a deadline kill the whole group and reap the program, so a failed assertion
// leaves no child, nor any child of a launcher. What it prints is kept up to kMaxKept bytes a
// stream; a program that prints more fails the test and is killed.
class Process {
 public:
  explicit Process(Command command);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  static constexpr std::size_t kMaxKept = 16 << 20;

  void write(std::string_view bytes);
  void close_stdin();
  // Bytes written to the program's input pipe that it has not read (with a pipe input only).
  std::size_t unread_input();
  // Pumps output until standard output holds `needle`, the streams end or the deadline passes.
  bool wait_for_output(std::string_view needle, Clock::duration timeout);
  // The same for standard error.
  bool wait_for_error(std::string_view needle, Clock::duration timeout);
  // Pumps output until the program has ended and both streams are closed; kills it at the
  // deadline. Returns false on a time-out.
  bool wait_exit(Clock::duration timeout);
  void kill(int signal);
  // Waits until the program (any of its threads) sleeps in system call `nr` (SYS_read, ...).
  bool wait_blocked_in(long nr, Clock::duration timeout) const;
  // Whether a thread of the program sleeps in system call `nr` right now.
  bool blocked_in(long nr) const;
  // The program's voluntary context switches, all threads: each sleep and each blocking call
  // that waited adds one. Waiting for it to rise proves the program went on working.
  long voluntary_switches() const;
  // Waits until the program has gone to sleep `count` more times than `since`.
  bool wait_switches(long since, long count, Clock::duration timeout) const;
  // Waits until the program has taken everything written to its standard input pipe and sleeps
  // in its next read.
  bool wait_input_consumed(Clock::duration timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Exit status, or 128 + signal number; -1 while running.
  int status() const { return status_; }
  // The most memory the program held resident at once, in KiB, once it has ended (-1 before).
  long max_rss_kib() const { return max_rss_kib_; }
  // Command, directory, both streams and the status, for failure messages.
  std::string describe() const;

 private:
  // One round of the program's I/O: feeds pending input, then waits until the deadline for
  // output or the exit and takes what came. False if nothing came.
  bool pump(Clock::time_point deadline);
  bool wait_for(const std::string& kept, const int& fd, std::string_view needle, Clock::duration timeout);
  void reap(bool block);
  void kill_group();

  Command command_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_;
  std::string out_;
  std::string err_;
  int status_ = -1;
  long max_rss_kib_ = -1;
  bool timed_out_ = false;
};

struct Result {
  std::string out;
  std::string err;
  int status = -1;
  std::string description;
};

// Runs `command` to its end with `input` on a pipe (closed after the input), under a deadline.
// A run that outlasts it is killed and fails the test, with what it printed.
Result run(Command command, std::string_view input = {}, Clock::duration timeout = 20s);

// How much longer than natively the programs under test may take: valgrind and an emulator
// run them several times slower. Upper bounds on their times are scaled by it.
int slowdown();

// An owned pipe; either end can be closed early.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read();
  void close_write();

 private:
  int fds_[2] = {-1, -1};
};

// ---- System V objects ----

// The key a program derives from `path` and `id`; the file must exist.
key_t key_of(const std::string& path, char id);

// Removes whatever queue or segment stands under `key`, if any.
void remove_queue(key_t key);
void remove_segment(key_t key);
bool queue_exists(key_t key);
bool segment_exists(key_t key);

// The folder a test works in, with the key files the programs look for: "chat" and "q" (id
// 'A'), "shmfile" ('S') and the folder itself for "." ('M'). Keys come from inodes, which are
// reused, so a stranger's queue or segment may stand under a key a new file gets: each file is
// made anew until nothing stands under its key and no other test of ours holds it.
//
// At the end the workspace judges what stands under its keys, pass or fail, before it removes
// it. An object is the test's only if the suite's user (or a user the test ran a program as)
// made it after the workspace was made; anything else is a stranger's, for keys collide (ftok
// keeps 16 bits of an inode), and is left alone. Of the test's objects, those the test made
// itself are removed; one that a program made is a leak, failing the test with its key, id,
// creator and time, unless the test declared that its key may keep an object (may_remain).
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to a file in the folder and returns its path.
  std::string write(std::string_view name, std::string_view content) const;
  // Lets another user into the folder (programs run as that user need it as their directory).
  void open_to_all() const;

  // The programs the test runs leave an object under `key` by design (talker2 and talker3
  // leave "q", poster and desk_server the desk queue): it is removed without complaint.
  void may_remain(key_t key) { allowed_.push_back(key); }

  key_t chat_key() const { return chat_key_; }
  key_t q_key() const { return q_key_; }
  key_t desk_key() const { return desk_key_; }
  key_t segment_key() const { return segment_key_; }

 private:
  TempDir root_;  // holds the folder, so that the folder can be made anew under its own name
  std::string path_;
  key_t chat_key_ = -1;
  key_t q_key_ = -1;
  key_t desk_key_ = -1;
  key_t segment_key_ = -1;
  std::vector<int> locks_;
  std::vector<key_t> allowed_;
  time_t made_at_ = 0;  // whole seconds, as the kernel stamps an object's making
};

// Names a parameterised test after its case's `name`.
struct CaseName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// Settings that run a program with its clock sped up `factor` times (libfaketime): a pause of 3
// seconds lasts 3 ms at 1000. Only for the machine's own programs; empty where the programs
// under test are of another machine (an emulator cannot load the native library) or run under
// valgrind.
std::vector<std::string> sped_up(int factor);

// The user that tests run programs as when they need someone who is not the owner.
constexpr uid_t kNobody = 65534;

// The base of every suite's fixture: a workspace of its own, and commands that run there.
class ProgramTest : public ::testing::Test {
 protected:
  Command command(std::string program, std::vector<std::string> args = {}) const {
    return command_in(dir_.path(), std::move(program), std::move(args));
  }
  Workspace dir_;
};

// A raw message as it stands on a queue: the type and the text bytes.
struct Message {
  long type = 0;
  std::string text;
};

// Opens the queue under `key`, making it (0666, or `mode`) if absent; a queue the test makes is
// its own (see Workspace). A queue that cannot be had ends the test with the reason.
int open_queue(key_t key, int mode = 0666);
// Makes a segment of `size` bytes under `key`, which must be free, and fills it with `content`
// and a NUL where they fit (all zeros for no content); ends the test with the reason if it
// cannot.
int make_segment(key_t key, std::size_t size, std::string_view content, int mode = 0666);
void send(int qid, long type, std::string_view text);
// Takes the oldest message of `type` (0: any) with at most `max` text bytes, waiting at most
// `timeout`. No message in time gives std::nullopt; so does a failed receive, which fails the
// test with the reason (a message too long for `max` waits: E2BIG) and what is on the queue.
std::optional<Message> receive(int qid, long type, std::size_t max, Clock::duration timeout);
// Waits in msgrcv itself for the oldest message of `type`, at most `timeout`, and gives it with
// the moment the kernel woke the wait: when the program sent it, to within a wake-up.
std::optional<std::pair<Message, Clock::time_point>> receive_when_sent(int qid, long type, std::size_t max,
                                                                       Clock::duration timeout);
// What waits on the queue, oldest first ("type 1, 100 bytes; ..."), copied without taking it.
std::string describe_queue(int qid);
// Number of messages on the queue; a queue that cannot be read fails the test.
std::size_t queue_length(int qid);
// Sets a queue's byte limit (raising it past the system's default needs root).
void set_queue_bytes(int qid, std::size_t bytes);
// The permission bits of the queue under `key`, or -1 if there is none.
int queue_mode(key_t key);

// Text with NULs padded to `size` bytes.
std::string padded(std::string_view text, std::size_t size);
// The 1024 text bytes of a desk message as they travel: the sender's pid, then the line and NULs.
std::string desk_text(long from, std::string_view line);

// `size` random bytes from `seed`, with many newlines and NULs and a run of 2500 'L' a third of
// the way in, far longer than any line bound.
std::string random_input(std::size_t size, unsigned seed);
// The pieces, at most `count`, that a bounded line read of `bound` cuts from `input`: at most
// bound - 1 bytes each, ending after a newline.
std::vector<std::string> line_pieces(const std::string& input, std::size_t bound,
                                     std::size_t count = std::string::npos);

}  // namespace harness
