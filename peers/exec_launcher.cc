// exec_launcher: stand-in for the exec demonstration. A child replaces its image with the given
// program, found on PATH like a shell finds it; the parent waits and passes on the status.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/display.h"
#include "common/usage.h"
#include "common/util.h"

namespace {
const char kUsage[] =
    "usage: exec_launcher PROGRAM\n"
    "Forks; the child replaces itself with PROGRAM, found on PATH; the parent waits and\n"
    "passes on its exit status.\n";
}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  if (argc != 2 || argv[1][0] == '-') return usage_error(kUsage);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == -1) {
    warn_errno("fork");
    return kExitFailure;
  }
  if (child == 0) {
    execlp(argv[1], argv[1], static_cast<char*>(nullptr));
    const int error = errno;
    char shown[256];
    char what[300];
    std::snprintf(what, sizeof what, "%s: exec", shown_name(shown, argv[1]));
    warn_error(what, error);
    _exit(kExitCannotStart);
  }
  int status = 0;
  if (waitpid(child, &status, 0) == -1) {
    warn_errno("waitpid");
    return kExitFailure;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%s: child %d ended with status %d\n", program_name(), static_cast<int>(child), code);
  // The line is the launcher's own report: a child that succeeded does not make an unwritten
  // one a success.
  return finish() == kExitOk ? code : kExitFailure;
}
