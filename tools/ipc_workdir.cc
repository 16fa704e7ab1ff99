// ipc_workdir: makes a working folder whose key files give keys under which nothing stands,
// for the scripts, which must never meet a stranger's queue or segment. Prints "ready" when
// the folder is made. Where IPCTALK_TEST_STATE_DIR names the test suite's folder of claims,
// the claims are held until standard output is closed by every reader (the caller's end), so
// that no test takes the same keys meanwhile; then it exits.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/usage.h"
#include "common/util.h"
#include "tools/workdir.h"

namespace {

const char kUsage[] =
    "usage: ipc_workdir DIR\n"
    "Makes the folder DIR with the key files chat, q and shmfile, each made anew until nothing\n"
    "stands under its key, and prints \"ready\". Inside the test suite (IPCTALK_TEST_STATE_DIR\n"
    "set) it holds its claims on the keys until its standard output is closed.\n";

}  // namespace

int main(int argc, char* argv[]) {
  help_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  if (argc != 2 || argv[1][0] == '-') return usage_error(kUsage);
  // A stop signal waits until the folder is whole and said, so that none is left half made; a
  // reader that goes is an output failure, after which the folder is removed.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const char* claims = std::getenv("IPCTALK_TEST_STATE_DIR");
  workdir::Keys keys;
  std::vector<int> locks;
  std::string error;
  if (!workdir::make(argv[1], claims ? claims : "", &keys, &locks, &error)) {
    std::fprintf(stderr, "%s: %s\n", program_name(), error.c_str());
    return kExitFailure;
  }
  if (std::puts("ready") == EOF || std::fflush(stdout) == EOF) {
    // Whoever asked for it cannot learn that it is made: it goes again.
    warn_errno("write error on standard output");
    if (!workdir::unmake(argv[1], &error)) std::fprintf(stderr, "%s: %s\n", program_name(), error.c_str());
    return kExitFailure;
  }
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  // Only a pipe tells when its reader is gone: its write end polls as an error then.
  struct stat out_stat {};
  if (locks.empty() || fstat(STDOUT_FILENO, &out_stat) == -1 || !S_ISFIFO(out_stat.st_mode)) return kExitOk;
  pollfd out{STDOUT_FILENO, 0, 0};
  while (poll(&out, 1, -1) == -1 && errno == EINTR) {
  }
  return kExitOk;
}
