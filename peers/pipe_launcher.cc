// pipe_launcher: stand-in for the parent of a pipe demonstration. It makes a pipe, starts the
// reader (found on PATH like a shell finds it) with the read end's number as its argument,
// writes the text and passes on the reader's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/display.h"
#include "common/usage.h"
#include "common/util.h"

namespace {
const char kUsage[] =
    "usage: pipe_launcher READER TEXT\n"
    "Makes a pipe, starts READER (found on PATH) with the read end's number as its argument,\n"
    "writes TEXT into the pipe, closes it and passes on READER's exit status.\n";
}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  if (argc != 3 || argv[1][0] == '-') return usage_error(kUsage);
  int fds[2];
  if (pipe(fds) == -1) {
    warn_errno("pipe");
    return kExitFailure;
  }
  const pid_t child = fork();
  if (child == -1) {
    warn_errno("fork");
    return kExitFailure;
  }
  if (child == 0) {
    // The reader must not hold a write end, or its read on an empty pipe would never see the
    // end of data.
    close(fds[1]);
    const std::string number = std::to_string(fds[0]);
    execlp(argv[1], argv[1], number.c_str(), static_cast<char*>(nullptr));
    const int error = errno;
    char shown[256];
    char what[300];
    std::snprintf(what, sizeof what, "%s: exec", shown_name(shown, argv[1]));
    warn_error(what, error);
    _exit(kExitCannotStart);
  }
  close(fds[0]);
  // A reader that ends before reading closes the pipe: the write then fails with EPIPE, and the
  // launcher still reports the reader's status instead of dying of the signal.
  signal(SIGPIPE, SIG_IGN);
  const std::size_t len = std::strlen(argv[2]);
  const ssize_t written = len > 0 ? write(fds[1], argv[2], len) : 0;
  if (written < 0) {
    warn_errno("write");
  } else if (static_cast<std::size_t>(written) < len) {
    std::fprintf(stderr, "%s: the reader took %zd of %zu bytes\n", program_name(), written, len);
  }
  close(fds[1]);
  int status = 0;
  if (waitpid(child, &status, 0) == -1) {
    warn_errno("waitpid");
    return kExitFailure;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
