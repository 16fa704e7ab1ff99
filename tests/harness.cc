// Test harness; see harness.h.
#include "harness.h"

#include "tools/workdir.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace harness {
namespace {

// A program that has ended while the test still writes its input is an ordinary event: the
// write fails with EPIPE, and the test process must not die of the signal.
[[maybe_unused]] const bool kSigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Ends the test with `why`: GoogleTest reports the exception as the test's failure, and the
// test's owners (workspace, processes) still clean up as the stack unwinds.
[[noreturn]] void fail_test(const std::string& why) { throw std::runtime_error(why); }

// What the test made itself, and the users it ran programs as: what the workspace judges.
std::vector<int>& own_queues() {
  static std::vector<int> ids;
  return ids;
}
std::vector<uid_t>& users_run_as() {
  static std::vector<uid_t> users{geteuid()};
  return users;
}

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

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Milliseconds until the deadline, rounded up; 0 once it has passed, so poll only looks.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::string quote(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t\n'\"\\$*?") == std::string::npos) return s;
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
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
  return std::string(IPCTALK_BIN_DIR) + "/" + std::string(name);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ipctalk.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

namespace {

std::string write_file(std::string path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("open");
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) die("write");
  ::close(fd);
  return path;
}

}  // namespace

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
  if (command_.uid &&
      std::find(users_run_as().begin(), users_run_as().end(), *command_.uid) == users_run_as().end())
    users_run_as().push_back(*command_.uid);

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

bool Process::pump(Clock::time_point deadline) {
  // Feed pending input without ever blocking on it.
  while (!pending_.empty() && in_ >= 0 && command_.input == Input::kPipe) {
    const ssize_t n = ::write(in_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
    } else {
      if (n < 0 && errno == EPIPE) pending_.clear();
      break;
    }
  }
  pollfd fds[4];
  nfds_t n = 0;
  const auto add = [&](int fd, short events) {
    if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
  };
  add(out_fd_, POLLIN);
  add(err_fd_, POLLIN);
  if (!pending_.empty() && command_.input == Input::kPipe) add(in_, POLLOUT);
  if (status_ == -1) add(pidfd_, POLLIN);
  if (n == 0) return false;
  const int ready = poll(fds, n, remaining_ms(deadline));
  if (ready < 0) {
    if (errno == EINTR) return true;
    die("poll");
  }
  if (ready == 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0 || fds[i].fd == in_) continue;
    if (fds[i].fd == pidfd_) {
      reap(true);
      continue;
    }
    char buf[65536];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      std::string& kept = fds[i].fd == out_fd_ ? out_ : err_;
      kept.append(buf, static_cast<std::size_t>(got));
      if (kept.size() > kMaxKept) {
        // A runaway program fails its test by this bound, not by the test's memory.
        ADD_FAILURE() << "the program printed more than " << kMaxKept << " bytes on one stream; killed";
        kill_group();
        kept.resize(kMaxKept);
        close_fd(fds[i].fd == out_fd_ ? &out_fd_ : &err_fd_);
      }
    } else if (got == 0 || errno != EINTR) {
      // End of stream (EIO on a terminal whose other side is gone).
      close_fd(fds[i].fd == out_fd_ ? &out_fd_ : &err_fd_);
    }
  }
  return true;
}

bool Process::wait_for_output(std::string_view needle, Clock::duration timeout) {
  return wait_for(out_, out_fd_, needle, timeout);
}

bool Process::wait_for_error(std::string_view needle, Clock::duration timeout) {
  return wait_for(err_, err_fd_, needle, timeout);
}

bool Process::wait_for(const std::string& kept, const int& fd, std::string_view needle,
                       Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (kept.find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline || (fd < 0 && status_ != -1)) return false;
    pump(deadline);
  }
}

bool Process::wait_exit(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // A terminal's master reports the end with EIO once the program has gone, like a pipe's end.
  while (!(status_ != -1 && out_fd_ < 0 && err_fd_ < 0)) {
    if (Clock::now() >= deadline) {
      timed_out_ = true;
      kill_group();
      reap(true);
      pump(Clock::now() + 1s);
      return false;
    }
    pump(deadline);
  }
  return true;
}

namespace {

// Whether a thread of `pid` sleeps in call `nr`: /proc/PID/task/TID/syscall reads "running"
// while the task runs and "NR args..." while it sleeps in a call. Empty if the process is gone.
std::optional<bool> sleeps_in(pid_t pid, long nr) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::string want = std::to_string(nr) + " ";
  bool found = false;
  std::error_code gone;  // the program may end meanwhile
  for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
    char buf[256] = {};
    const int fd = ::open((task.path() / "syscall").c_str(), O_RDONLY);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with(want)) found = true;
  }
  if (gone) return std::nullopt;
  return found;
}

}  // namespace

bool Process::blocked_in(long nr) const { return sleeps_in(pid_, nr).value_or(false); }

bool Process::wait_blocked_in(long nr, Clock::duration timeout) const {
  // There is no event for a call's start, so look again after a short nap.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const std::optional<bool> sleeping = sleeps_in(pid_, nr);
    if (!sleeping) return false;
    if (*sleeping) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

long Process::voluntary_switches() const {
  long total = 0;
  std::error_code gone;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", gone)) {
    char buf[4096] = {};
    const int fd = ::open((task.path() / "status").c_str(), O_RDONLY);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    const char* at = n > 0 ? std::strstr(buf, "\nvoluntary_ctxt_switches:") : nullptr;
    if (at != nullptr) total += std::strtol(at + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
  }
  return total;
}

bool Process::wait_switches(long since, long count, Clock::duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (voluntary_switches() - since < count) {
    if (Clock::now() >= deadline || status_ != -1) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool Process::wait_input_consumed(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pump(Clock::now());
    int unread = 0;
    if (pending_.empty() && ioctl(in_, FIONREAD, &unread) == 0 && unread == 0) break;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return wait_blocked_in(SYS_read, deadline - Clock::now());
}

void Process::kill(int signal) {
  if (status_ == -1) ::kill(pid_, signal);
}

std::string Process::describe() const {
  std::string d = "command:";
  d += " " + quote(command_.program);
  for (const auto& a : command_.args) d += " " + quote(a);
  d += "\ndirectory: " + (command_.cwd.empty() ? std::string("(test's)") : command_.cwd);
  d += "\nstatus: " + std::to_string(status_) + (timed_out_ ? " (killed at the deadline)" : "");
  d += "\nstdout:\n" + testing::PrintToString(out_) + "\nstderr:\n" + testing::PrintToString(err_) + "\n";
  return d;
}

Result run(Command command, std::string_view input, Clock::duration timeout) {
  Process p(std::move(command));
  if (!input.empty()) p.write(input);
  p.close_stdin();
  if (!p.wait_exit(timeout)) {
    ADD_FAILURE() << "still running after " << std::chrono::duration<double>(timeout).count()
                  << " s; killed\n"
                  << p.describe();
  }
  return Result{p.out(), p.err(), p.status(), p.describe()};
}

int slowdown() {
#ifdef IPCTALK_MEMCHECK
  return 5;
#else
  return std::getenv("IPCTALK_PROGRAMS_MACHINE") != nullptr ? 5 : 1;
#endif
}

Pipe::Pipe() {
  if (pipe2(fds_, O_CLOEXEC) == -1) die("pipe2");
}
Pipe::~Pipe() {
  close_read();
  close_write();
}
void Pipe::close_read() { close_fd(&fds_[0]); }
void Pipe::close_write() { close_fd(&fds_[1]); }

key_t key_of(const std::string& path, char id) {
  const key_t key = ftok(path.c_str(), id);
  if (key == -1) die("ftok");
  return key;
}

bool queue_exists(key_t key) { return msgget(key, 0) != -1; }
bool segment_exists(key_t key) { return shmget(key, 0, 0) != -1; }

void remove_queue(key_t key) {
  const int qid = msgget(key, 0);
  if (qid != -1) msgctl(qid, IPC_RMID, nullptr);
}

void remove_segment(key_t key) {
  const int id = shmget(key, 0, 0);
  if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

Workspace::Workspace() : path_(root_.file("work")), made_at_(time(nullptr)) {
  workdir::Keys keys;
  std::string error;
  if (!workdir::make(path_, IPCTALK_TEST_STATE_DIR, &keys, &locks_, &error)) {
    std::fprintf(stderr, "harness: working folder: %s\n", error.c_str());
    std::abort();
  }
  desk_key_ = keys.desk;
  chat_key_ = keys.chat;
  q_key_ = keys.q;
  segment_key_ = keys.segment;
}

namespace {

struct Standing {
  const char* kind;
  int id;
  uid_t creator;
  time_t made;
  pid_t maker;  // a segment's creator; -1 for a queue, whose maker the kernel does not keep
};

// Every queue and segment under `key`, read from /proc/sysvipc, which shows each object's
// creator and times whatever its mode: IPC_STAT would be refused on an object of mode 0, and an
// object the judge cannot see is an object it would leave behind.
std::vector<Standing> standing(key_t key) {
  std::vector<Standing> found;
  for (const bool queue : {true, false}) {
    std::ifstream table(queue ? "/proc/sysvipc/msg" : "/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream f(line);
      long long k = 0, id = 0, perms = 0, cpid = -1, skip = 0, cuid = 0, ctime = 0;
      // msg: key msqid perms cbytes qnum lspid lrpid uid gid cuid cgid stime rtime ctime
      // shm: key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime ...
      if (queue) {
        f >> k >> id >> perms >> skip >> skip >> skip >> skip >> skip >> skip >> cuid >> skip >> skip >>
            skip >> ctime;
      } else {
        f >> k >> id >> perms >> skip >> cpid >> skip >> skip >> skip >> skip >> cuid >> skip >> skip >>
            skip >> ctime;
      }
      if (!f || static_cast<key_t>(k) != key) continue;
      found.push_back(Standing{queue ? "queue" : "segment", static_cast<int>(id), static_cast<uid_t>(cuid),
                               static_cast<time_t>(ctime), queue ? -1 : static_cast<pid_t>(cpid)});
    }
  }
  return found;
}

std::string test_name() {
  const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
  return t == nullptr ? "(no test)" : std::string(t->test_suite_name()) + "." + t->name();
}

}  // namespace

Workspace::~Workspace() {
  const auto& users = users_run_as();
  const auto& own = own_queues();
  // Only the test's own is judged and removed; a stranger's under a colliding key stays.
  const auto ours = [&](const Standing& s) {
    return std::find(users.begin(), users.end(), s.creator) != users.end() && s.made >= made_at_;
  };
  std::string ended;
  for (const key_t key : {chat_key_, q_key_, desk_key_, segment_key_}) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(key));
    for (const Standing& s : standing(key)) {
      if (!ours(s)) continue;
      const bool queue = s.maker == -1;
      const bool made_by_test =
          queue ? std::find(own.begin(), own.end(), s.id) != own.end() : s.maker == getpid();
      const bool allowed = std::find(allowed_.begin(), allowed_.end(), key) != allowed_.end();
      if (!made_by_test && !allowed) {
        ADD_FAILURE() << test_name() << " left a " << s.kind << " behind: key " << hex << ", id " << s.id
                      << ", made by uid " << s.creator
                      << (queue ? std::string() : ", pid " + std::to_string(s.maker)) << ", "
                      << s.made - made_at_ << " s after the test began";
      }
      if ((queue ? msgctl(s.id, IPC_RMID, nullptr) : shmctl(s.id, IPC_RMID, nullptr)) == -1 &&
          errno != EINVAL && errno != EIDRM) {
        ADD_FAILURE() << test_name() << ": the " << s.kind << " " << s.id << " under key " << hex
                      << " cannot be removed: " << std::strerror(errno);
      }
    }
    // A claim ends only once nothing of the test's stands under its key: what could not be
    // removed stays for the suite's last check to name.
    bool clear = true;
    for (const Standing& s : standing(key)) clear = clear && !ours(s);
    if (clear) ended += std::to_string(key) + " " + std::to_string(time(nullptr)) + " end\n";
  }
  // The claims end here: what the suite's user makes under these keys from now on is no longer
  // this test's, which the suite's last check must know (another run of the suite, or the user
  // at a shell, may get the same keys).
  const int log = ::open(IPCTALK_TEST_STATE_DIR "/proven", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log != -1) {
    if (::write(log, ended.data(), ended.size()) != static_cast<ssize_t>(ended.size()))
      ADD_FAILURE() << "the end of this test's claims could not be logged: " << std::strerror(errno);
    ::close(log);
  }
  for (const int lock : locks_) ::close(lock);
}

std::string Workspace::write(std::string_view name, std::string_view content) const {
  return write_file(file(name), content);
}

void Workspace::open_to_all() const {
  if (chmod(path().c_str(), 0755) == -1) die("chmod");
}

int open_queue(key_t key, int mode) {
  int qid = msgget(key, IPC_CREAT | IPC_EXCL | mode);
  if (qid != -1) {
    own_queues().push_back(qid);
    return qid;
  }
  if (errno == EEXIST) qid = msgget(key, 0);
  if (qid == -1) fail_test(std::string("msgget: ") + std::strerror(errno));
  return qid;
}

int make_segment(key_t key, std::size_t size, std::string_view content, int mode) {
  const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
  if (id == -1) fail_test(std::string("shmget: ") + std::strerror(errno));
  // A segment made to be refused (mode 0) is never attached: its owner may not.
  if (content.empty()) return id;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) fail_test(std::string("shmat: ") + std::strerror(errno));
  char* mem = static_cast<char*>(at);
  const std::size_t n = std::min(content.size(), size);
  std::memcpy(mem, content.data(), n);
  if (n < size) mem[n] = '\0';
  shmdt(at);
  return id;
}

void send(int qid, long type, std::string_view text) {
  std::vector<char> buf(sizeof(long) + text.size());
  std::memcpy(buf.data(), &type, sizeof type);
  std::memcpy(buf.data() + sizeof type, text.data(), text.size());
  // Never waits: a queue that a program under test has filled fails the test, with what is on
  // it, instead of stalling it until the deadline.
  EXPECT_EQ(msgsnd(qid, buf.data(), text.size(), IPC_NOWAIT), 0)
      << "msgsnd: " << std::strerror(errno) << "; on the queue: " << describe_queue(qid);
}

std::optional<Message> receive(int qid, long type, std::size_t max, Clock::duration timeout) {
  // msgrcv has no time-out of its own: poll the queue without waiting, briefly napping between
  // tries, until the deadline.
  std::vector<char> buf(sizeof(long) + max);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ssize_t n = msgrcv(qid, buf.data(), max, type, IPC_NOWAIT);
    if (n >= 0) {
      Message m;
      std::memcpy(&m.type, buf.data(), sizeof m.type);
      m.text.assign(buf.data() + sizeof(long), static_cast<std::size_t>(n));
      return m;
    }
    if (errno != ENOMSG && errno != EINTR) {
      ADD_FAILURE() << "msgrcv of type " << type << ", at most " << max << " bytes: " << std::strerror(errno)
                    << "; on the queue: " << describe_queue(qid);
      return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<std::pair<Message, Clock::time_point>> receive_when_sent(int qid, long type, std::size_t max,
                                                                       Clock::duration timeout) {
  // A thread waits in msgrcv itself, so the kernel wakes it at the send and the time it notes
  // is the program's, not a poll's. At the deadline a signal ends its wait.
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  sigaction(SIGUSR2, &wake, nullptr);
  std::vector<char> buf(sizeof(long) + max);
  std::atomic<bool> done{false};
  ssize_t n = -1;
  int error = 0;
  Clock::time_point at{};
  std::thread waiter([&] {
    n = msgrcv(qid, buf.data(), max, type, 0);
    at = Clock::now();
    error = errno;
    done = true;
  });
  const auto deadline = Clock::now() + timeout;
  while (!done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  while (!done) {
    pthread_kill(waiter.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  if (n < 0) {
    if (error != EINTR) ADD_FAILURE() << "msgrcv of type " << type << ": " << std::strerror(error);
    return std::nullopt;
  }
  Message m;
  std::memcpy(&m.type, buf.data(), sizeof m.type);
  m.text.assign(buf.data() + sizeof(long), static_cast<std::size_t>(n));
  return std::make_pair(m, at);
}

std::string describe_queue(int qid) {
  // MSG_COPY copies the message at a position without taking it; a queue changes only if
  // another process acts on it meanwhile.
  std::string d;
  std::vector<char> buf(sizeof(long) + 65536);
  for (long at = 0;; ++at) {
    const ssize_t n = msgrcv(qid, buf.data(), 65536, at, MSG_COPY | IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
      if (errno != ENOMSG) d += std::string(d.empty() ? "" : "; ") + "(" + std::strerror(errno) + ")";
      break;
    }
    long type = 0;
    std::memcpy(&type, buf.data(), sizeof type);
    d += (d.empty() ? "" : "; ") + std::string("type ") + std::to_string(type) + ", " + std::to_string(n) +
         " bytes " +
         testing::PrintToString(std::string(buf.data() + sizeof(long), std::min<std::size_t>(n, 24)));
  }
  return d.empty() ? "nothing" : d;
}

std::size_t queue_length(int qid) {
  msqid_ds ds{};
  if (msgctl(qid, IPC_STAT, &ds) == -1) {
    ADD_FAILURE() << "the queue " << qid << " cannot be read: " << std::strerror(errno);
    return static_cast<std::size_t>(-1);
  }
  return ds.msg_qnum;
}

void set_queue_bytes(int qid, std::size_t bytes) {
  msqid_ds ds{};
  ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0) << std::strerror(errno);
  ds.msg_qbytes = bytes;
  ASSERT_EQ(msgctl(qid, IPC_SET, &ds), 0) << std::strerror(errno);
}

int queue_mode(key_t key) {
  const int qid = msgget(key, 0);
  msqid_ds ds{};
  if (qid == -1 || msgctl(qid, IPC_STAT, &ds) == -1) return -1;
  return static_cast<int>(ds.msg_perm.mode & 0777);
}

std::string padded(std::string_view text, std::size_t size) {
  std::string s(text);
  s.resize(size, '\0');
  return s;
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

std::string desk_text(long from, std::string_view line) {
  std::string text(reinterpret_cast<const char*>(&from), sizeof from);
  return padded(text + std::string(line), 1024);
}

std::string random_input(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) {
    const unsigned r = rng() % 64;
    c = r == 0 ? '\n' : r == 1 ? '\0' : static_cast<char>(rng());
  }
  s.replace(size / 3, 2500, std::string(2500, 'L'));
  return s;
}

std::vector<std::string> line_pieces(const std::string& input, std::size_t bound, std::size_t count) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < input.size() && pieces.size() < count;) {
    std::size_t end = at;
    while (end < input.size() && end - at < bound - 1) {
      if (input[end++] == '\n') break;
    }
    pieces.push_back(input.substr(at, end - at));
    at = end;
  }
  return pieces;
}

}  // namespace harness
