// The process runner, while the program runs: its input fed and its output taken without
// blocking, the waits for what it prints, for its end and for the calls it sleeps in; see
// process.h.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace harness {
namespace {

using detail::close_fd;
using detail::die;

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

Pipe::Pipe() {
  if (pipe2(fds_, O_CLOEXEC) == -1) die("pipe2");
}
Pipe::~Pipe() {
  close_read();
  close_write();
}
void Pipe::close_read() { close_fd(&fds_[0]); }
void Pipe::close_write() { close_fd(&fds_[1]); }

}  // namespace harness
