// exec_launcher: stand-in for the exec demonstration. A child replaces its image with the given
// program, found on PATH like a shell finds it; the parent waits and passes on the status.
#include <unistd.h>

#include <cstdio>

#include "common/util.h"
#include "peers/launch.h"

namespace {
const char kUsage[] =
    "usage: exec_launcher PROGRAM\n"
    "Forks; the child replaces itself with PROGRAM, found on PATH; the parent waits and\n"
    "passes on its exit status.\n";
}  // namespace

int main(int argc, char* argv[]) {
  begin_or_exit(argc, argv, kUsage, 1);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == -1) {
    warn_errno("fork");
    return kExitFailure;
  }
  if (child == 0) {
    execlp(argv[1], argv[1], static_cast<char*>(nullptr));
    exit_cannot_start(argv[1]);
  }
  const int code = wait_for_status(child);
  if (code == -1) return kExitFailure;
  std::printf("%s: child %d ended with status %d\n", program_name(), static_cast<int>(child), code);
  // The line is the launcher's own report: a child that succeeded does not make an unwritten
  // one a success.
  return finish() == kExitOk ? code : kExitFailure;
}
