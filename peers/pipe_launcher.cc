// pipe_launcher: stand-in for the parent of a pipe demonstration. It makes a pipe, starts the
// reader (found on PATH like a shell finds it) with the read end's number as its argument,
// writes the text and passes on the reader's status.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/util.h"
#include "peers/launch.h"

namespace {
const char kUsage[] =
    "usage: pipe_launcher READER TEXT\n"
    "Makes a pipe, starts READER (found on PATH) with the read end's number as its argument,\n"
    "writes TEXT into the pipe, closes it and passes on READER's exit status.\n";
}  // namespace

int main(int argc, char* argv[]) {
  begin_or_exit(argc, argv, kUsage, 2);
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
    exit_cannot_start(argv[1]);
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
  const int code = wait_for_status(child);
  return code == -1 ? kExitFailure : code;
}
