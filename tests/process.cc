// The process runner, its start and end: a program started in a group of its own, with its
// streams in place, and reaped with whatever it left in its group; see process.h.
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workspace.h"

namespace harness {

namespace detail {

void die(const char* what) {
  std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void fail_test(const std::string& why) { throw std::runtime_error(why); }

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace detail

namespace {

using detail::close_fd;
using detail::die;
using detail::fail_test;

// A program that has ended while the test still writes its input is an ordinary event: the
// write fails with EPIPE, and the test process must not die of the signal.
[[maybe_unused]] const bool kSigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Why a child could not become the program: a step's name and its errno, on a pipe of its own,
// so that it is never taken for a status of the program's.
struct SetupFailure {
  char step[32];
  int error;
};

[[noreturn]] void child_failed(int channel, const char* step) {
  SetupFailure f{};
  std::snprintf(f.step, sizeof f.step, "%s", step);
  f.error = errno;
  [[maybe_unused]] const ssize_t n = ::write(channel, &f, sizeof f);
  _exit(126);
}

}  // namespace

bool is_program(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::string words = " " IPCTALK_PROGRAM_NAMES " ";
  return words.find(" " + name + " ") != std::string::npos;
}

std::string bin(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  // A run against the programs of another build (a cross build under emulation) names their
  // folder; the stand-ins stay this build's. A program missing there fails to start, and so
  // fails its test: nothing falls back to this build's copy.
  const char* programs = std::getenv("IPCTALK_PROGRAMS_DIR");
  if (programs != nullptr && *programs != '\0') {
    const std::string words = " " IPCTALK_PROGRAM_NAMES " ";
    if (words.find(" " + std::string(name) + " ") != std::string::npos) {
      return std::string(programs) + "/" + std::string(name);
    }
  }
  // A run against the tools built to read the kernel's objects by probe reads names their folder.
  const char* tracers = std::getenv("IPCTALK_TRACERS_DIR");
  if (tracers != nullptr && *tracers != '\0' && (name == "ipc_watch" || name == "ipc_peek")) {
    return std::string(tracers) + "/" + std::string(name);
  }
  return std::string(IPCTALK_BIN_DIR) + "/" + std::string(name);
}

std::string reads_said(std::string_view tool) {
  const std::string name(tool);
  const char* tracers = std::getenv("IPCTALK_TRACERS_DIR");
  if (tracers != nullptr && *tracers != '\0')
    return name +
           ": reads the kernel's objects by probe reads: this build always reads them by probe reads\n";
  std::ifstream in("/sys/kernel/btf/vmlinux", std::ios::binary);
  const std::string types((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (types.find(std::string("\0bpf_rdonly_cast\0", 17)) != std::string::npos)
    return name + ": reads the kernel's objects by plain loads: this kernel has the kfunc bpf_rdonly_cast\n";
  return name +
         ": reads the kernel's objects by probe reads: this kernel has no kfunc bpf_rdonly_cast (it came in "
         "6.2)\n";
}

void expect_reads_said(const std::string& err, std::string_view tool, std::string_view program) {
  const std::string said = reads_said(tool);
  const std::size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << said << err.substr(0, 2000);
  EXPECT_EQ(err.find("reads the kernel's objects", at + said.size()), std::string::npos) << "said once";
  const std::string account = "prog '" + std::string(program) + "': -- BEGIN PROG LOAD LOG --";
  EXPECT_LT(at, err.find(account)) << err.substr(0, 2000);
  const bool by_cast = said.find("by plain loads") != std::string::npos;
  EXPECT_EQ(err.find("libbpf: extern (ksym) #0: symbol") != std::string::npos, by_cast) << said;
}

std::vector<std::string> commands_listed(std::initializer_list<const char*> lists) {
  std::vector<std::string> names;
  for (const char* list : lists) {
    std::ifstream in(std::string(IPCTALK_BUILD_DIR "/") + list + ".txt");
    for (std::string name; in >> name;) names.push_back(name);
  }
  return names;
}

void expect_every_command(const std::vector<std::string>& listed) {
  const std::vector<std::string> built = every_command();
  EXPECT_GE(built.size(), 16u) << "the build's lists of commands were not all read";
  EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(built));
}

std::string path_with_programs() {
  const char* path = std::getenv("PATH");
  return "PATH=" + bin("") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

Process::Process(Command command) : command_(std::move(command)) {
  command_.program = bin(command_.program);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int pty_master = -1;
  int pty_slave = -1;
  if (command_.input == Input::kTerminal) {
    if (openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) == -1) die("openpty");
    // Raw output and no echo, so what the test reads is exactly what the program wrote.
    termios t{};
    tcgetattr(pty_slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(pty_slave, TCSANOW, &t);
  } else if (command_.input == Input::kPipe) {
    if (pipe2(in_pipe, O_CLOEXEC) == -1) die("pipe2");
    if (command_.nonblocking_input && fcntl(in_pipe[0], F_SETFL, O_NONBLOCK) == -1) die("fcntl");
    const std::string& early = command_.preloaded_input;
    if (!early.empty() &&
        ::write(in_pipe[1], early.data(), early.size()) != static_cast<ssize_t>(early.size())) {
      die("write");
    }
  }
  if (command_.input != Input::kTerminal && command_.output_path.empty()) {
    if (pipe2(out_pipe, O_CLOEXEC) == -1) die("pipe2");
  }
  if (pipe2(err_pipe, O_CLOEXEC) == -1) die("pipe2");
  if (command_.output_reader_gone) close_fd(&out_pipe[0]);
  int setup[2] = {-1, -1};
  if (pipe2(setup, O_CLOEXEC) == -1) die("pipe2");
  if (command_.uid) note_user_run_as(*command_.uid);

  std::vector<std::string> argv_store;
#ifdef IPCTALK_VALGRIND
  // Uninitialised bytes handed to the kernel, reads past a buffer and leaks are errors, and
  // an error ends the run with a status no program of ours has. A run as another user goes
  // without: valgrind needs the program's path, which that user may not reach (a clone in a
  // 0700 folder), and the same programs run under it in every other test.
  if (is_program(command_.program) && !command_.uid) {
    argv_store = {IPCTALK_VALGRIND,
                  "--quiet",
                  "--error-exitcode=99",
                  "--leak-check=full",
                  "--show-leak-kinds=definite,indirect",
                  "--errors-for-leak-kinds=definite,indirect"};
  }
#endif
  argv_store.push_back(command_.program);
  argv_store.insert(argv_store.end(), command_.args.begin(), command_.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == -1) die("fork");
  if (pid_ == 0) {
    // Child. The test process has one thread, so allocating here is safe.
    int in_fd = -1;
    int out_fd = out_pipe[1];
    switch (command_.input) {
      case Input::kPipe:
        in_fd = in_pipe[0];
        setpgid(0, 0);
        break;
      case Input::kFile:
        in_fd = ::open(command_.input_path.c_str(), O_RDONLY);
        setpgid(0, 0);
        break;
      case Input::kTerminal:
        setsid();
        ioctl(pty_slave, TIOCSCTTY, 0);
        in_fd = pty_slave;
        out_fd = pty_slave;
        break;
    }
    if (!command_.output_path.empty()) {
      out_fd = ::open(command_.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    int err_fd = err_pipe[1];
    if (!command_.error_path.empty())
      err_fd = ::open(command_.error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd < 0) child_failed(setup[1], "open error output");
    if (in_fd < 0) child_failed(setup[1], "open input");
    if (out_fd < 0) child_failed(setup[1], "open output");
    // Hand-down descriptors first go above every number we are about to fill.
    std::vector<std::pair<int, int>> moved;
    for (const auto& [child_fd, test_fd] : command_.fds)
      moved.emplace_back(child_fd, fcntl(test_fd, F_DUPFD, 100));
    // The set-up channel goes above every number the program gets (as the hand-downs do, and
    // below the descriptor limit an unprivileged user has), is kept through the closing below,
    // and closes at its exec.
    const int channel = fcntl(setup[1], F_DUPFD_CLOEXEC, 100);
    if (channel < 0) child_failed(setup[1], "move channel");
    if (dup2(in_fd, 0) == -1 || dup2(out_fd, 1) == -1 || dup2(err_fd, 2) == -1) child_failed(channel, "dup2");
    for (const auto& [child_fd, high_fd] : moved) {
      if (high_fd < 0 || dup2(high_fd, child_fd) == -1) child_failed(channel, "hand down");
    }
    for (int fd = 3; fd < 1024; ++fd) {
      bool keep = fd == channel;
      for (const auto& m : moved) keep = keep || m.first == fd;
      if (!keep) ::close(fd);
    }
    if (!command_.cwd.empty() && chdir(command_.cwd.c_str()) == -1) child_failed(channel, "chdir");
    // A program run as another user is opened before the change of user, so that a user who
    // cannot pass through the checkout's folders still runs it (through the descriptor; a
    // program run by an emulator needs its path, so the path comes first).
    const int exe = command_.uid ? ::open(argv[0], O_RDONLY | O_CLOEXEC) : -1;
    if (command_.uid && exe < 0) child_failed(channel, "open program");
    if (command_.uid &&
        (setgroups(0, nullptr) == -1 || setgid(*command_.uid) == -1 || setuid(*command_.uid) == -1)) {
      child_failed(channel, "change user");
    }
    for (std::string& setting : command_.env) putenv(setting.data());
    // The test ignores SIGPIPE; the program gets the default it would have from a shell.
    signal(SIGPIPE, command_.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    signal(SIGINT, command_.ignore_sigint ? SIG_IGN : SIG_DFL);
    if (command_.output_closed) ::close(1);
    if (command_.standard_closed) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    }
    execv(argv[0], argv.data());
    // A user who may not pass through the checkout's folders runs the program through the
    // descriptor opened before the change of user.
    if (exe >= 0 && errno == EACCES) execveat(exe, "", argv.data(), environ, AT_EMPTY_PATH);
    child_failed(channel, "exec");
  }
  ::close(setup[1]);
  SetupFailure failure{};
  ssize_t got = -1;
  do {
    got = ::read(setup[0], &failure, sizeof failure);
  } while (got == -1 && errno == EINTR);
  ::close(setup[0]);
  if (got > 0) {
    // The child never became the program: reap it and end the test, saying which step failed.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (int fd :
         {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], pty_master, pty_slave})
      if (fd >= 0) ::close(fd);
    fail_test("cannot start " + command_.program + ": " + failure.step + ": " + std::strerror(failure.error));
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) die("pidfd_open");
  if (command_.input == Input::kTerminal) {
    ::close(pty_slave);
    in_ = pty_master;
    out_fd_ = fcntl(pty_master, F_DUPFD_CLOEXEC, 3);
  } else {
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    in_ = in_pipe[1];
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
  }
  ::close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  if (in_ >= 0 && command_.input == Input::kPipe) fcntl(in_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  if (pid_ > 0) kill_group();
  if (status_ == -1 && pid_ > 0) reap(true);
  close_fd(&in_);
  close_fd(&out_fd_);
  close_fd(&err_fd_);
  close_fd(&pidfd_);
}

void Process::write(std::string_view bytes) {
  if (command_.input == Input::kTerminal) {
    // A terminal takes a typed line at a time; the test writes small amounts.
    if (::write(in_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write");
    return;
  }
  pending_.append(bytes);
  pump(Clock::now());
}

void Process::close_stdin() {
  if (command_.input == Input::kTerminal) {
    // End of input on a terminal is the EOF character at the start of a line.
    const char eot = 4;
    if (::write(in_, &eot, 1) != 1) die("write");
    return;
  }
  // Whatever is still pending goes out before the end; the deadline is generous, the pipe is
  // drained by the program.
  const auto deadline = Clock::now() + 10s;
  while (!pending_.empty() && in_ >= 0 && Clock::now() < deadline) pump(deadline);
  close_fd(&in_);
}

void Process::kill_group() {
  // Only while the leader has not been reaped does the group id surely still name its group;
  // once it is reaped, reap() has already stopped the rest of the group.
  if (status_ != -1) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::size_t Process::unread_input() {
  int unread = 0;
  if (in_ < 0 || ioctl(in_, FIONREAD, &unread) == -1) {
    ADD_FAILURE() << "the input pipe cannot be looked at: " << std::strerror(errno);
    return 0;
  }
  return static_cast<std::size_t>(unread);
}

void Process::reap(bool block) {
  if (status_ != -1) return;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == -1) return;
  if (info.si_pid == 0) return;
  // While the leader is a zombie its group id cannot pass to another process: this is the last
  // moment at which whatever it left in its group can be stopped without touching a stranger.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  rusage usage{};
  if (wait4(pid_, &status, 0, &usage) != pid_) return;
  max_rss_kib_ = usage.ru_maxrss;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> sped_up(int factor) {
#ifdef IPCTALK_MEMCHECK
  // valgrind runs the program on a clock of its own; the library would not reach it.
  if (factor > 0) return {};
#endif
  if (std::getenv("IPCTALK_PROGRAMS_MACHINE") != nullptr) return {};
  return {"LD_PRELOAD=" IPCTALK_LIBFAKETIME, "FAKETIME=+0 x" + std::to_string(factor),
          // A sanitized program wants its run-time first; the clock library may stand before it.
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

int slowdown() {
#ifdef IPCTALK_MEMCHECK
  return 5;
#else
  return std::getenv("IPCTALK_PROGRAMS_MACHINE") != nullptr ? 5 : 1;
#endif
}

}  // namespace harness
