// The process runner: starts a built program in a fresh directory, feeds its input, captures
// both output streams and the exit status under a deadline, and watches what it does meanwhile.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness_base.h"

namespace harness {

// Absolute path of a built program or stand-in.
std::string bin(std::string_view name);
// The line `tool` (ipc_watch or ipc_peek, as bin() finds it) says under -v of how its
// kernel-side program reads the kernel's objects here: by plain loads where this kernel's type
// information has the kfunc bpf_rdonly_cast, else, and always in the build of the probe reads
// (IPCTALK_TRACERS_DIR), by probe reads.
std::string reads_said(std::string_view tool);
// Holds `err`, what `tool` said on standard error under -v, to reads_said: said once, before the
// verifier's account of `program`, and of the object libbpf opened (only the cast's build has
// the kfunc among its externs).
void expect_reads_said(const std::string& err, std::string_view tool, std::string_view program);
// Whether `path` names one of the eight programs (not a stand-in, tool or helper).
bool is_program(std::string_view path);
// The commands the build lists for each of `lists` ("programs", "peers", "tools": the files
// NAME.txt in the build folder), in order; a list that cannot be read adds no name, which the
// catalogue tests catch.
std::vector<std::string> commands_listed(std::initializer_list<const char*> lists);
// Every command the build makes: the programs, the stand-ins and the tools.
inline std::vector<std::string> every_command() { return commands_listed({"programs", "peers", "tools"}); }
// Fails the test unless `listed` names every command of the build, each once, and no other: a
// table over the commands is the build's list, not a choice.
void expect_every_command(const std::vector<std::string>& listed);
// The setting "PATH=..." with the built programs first, as the demonstration sets it.
std::string path_with_programs();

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

// Settings that run a program with its clock sped up `factor` times (libfaketime): a pause of 3
// seconds lasts 3 ms at 1000. Only for the machine's own programs; empty where the programs
// under test are of another machine (an emulator cannot load the native library) or run under
// valgrind.
std::vector<std::string> sped_up(int factor);

// The user that tests run programs as when they need someone who is not the owner.
constexpr uid_t kNobody = 65534;

}  // namespace harness
