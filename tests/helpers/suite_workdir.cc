// suite_workdir DIR: ipc_workdir as the suite's scripts run it (it stands in for ipc_workdir in
// the folder of commands the suite hands the demonstration). It makes the folder as ipc_workdir
// does, with each key claimed in the suite's folder of claims (IPCTALK_TEST_STATE_DIR, or the
// build's own), and holds the claims until every reader has closed its standard output (the
// caller's end of a pipe), so that no test takes the same keys while the caller uses them.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "claims.h"
#include "common/usage.h"
#include "common/util.h"
#include "tools/workdir.h"

namespace {

const char kUsage[] =
    "usage: suite_workdir DIR\n"
    "Makes the folder DIR as ipc_workdir does, with its keys claimed for the test suite, prints\n"
    "\"ready\" and holds the claims until its standard output is closed.\n";

}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kUsage);
  // A claim's lock file must not land on a closed standard output and take its lines.
  reserve_standard_descriptors();
  if (argc != 2 || argv[1][0] == '-') return usage_error(kUsage);
  const char* dir = std::getenv("IPCTALK_TEST_STATE_DIR");
  harness::SuiteClaims claims(dir != nullptr && *dir != '\0' ? dir : IPCTALK_TEST_STATE_DIR);
  if (const int status = workdir::make_and_say(argv[1], &claims); status != kExitOk) return status;
  // Only a pipe tells when its reader is gone: its write end polls as an error then.
  struct stat out_stat {};
  if (fstat(STDOUT_FILENO, &out_stat) == -1 || !S_ISFIFO(out_stat.st_mode)) return kExitOk;
  pollfd out{STDOUT_FILENO, 0, 0};
  while (poll(&out, 1, -1) == -1 && errno == EINTR) {
  }
  return kExitOk;
}
