// desk_server: stand-in for the desk server. Takes every message addressed to the server from
// the desk queue and prints its sender and text. Creates the queue if absent, removes nothing;
// runs until interrupted.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/usage.h"
#include "common/util.h"
#include "desk/local.h"

namespace {
const char kUsage[] =
    "usage: desk_server\n"
    "Takes every message to SERVER from the desk queue of this folder (\".\", 'M') and prints\n"
    "its sender and text. Runs until it is sent SIGINT (Ctrl-C) or SIGTERM.\n";
volatile sig_atomic_t g_stop = 0;
}  // namespace

int main(int argc, char* argv[]) {
  help_if_asked(argc, argv, kUsage);
  if (argc != 1) return usage_error(kUsage);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };  // no SA_RESTART: the wait in msgrcv ends
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const int mid = open_queue_or_exit(kDeskQueueKey);
  std::printf("desk server: waiting for messages to SERVER on queue %d\n", mid);
  MESSAGE msg{};
  while (g_stop == 0) {
    if (msgrcv(mid, &msg, kDeskTextLen, SERVER, 0) == -1) {
      if (errno == EINTR) continue;
      warn_errno("msgrcv");
      return kExitFailure;
    }
    // The text ends at its NUL; a line's own newline ends the printed line.
    const std::size_t len = strnlen(msg.buffer, kDeskTextLen - sizeof(long));
    const bool has_newline = len > 0 && msg.buffer[len - 1] == '\n';
    std::printf("desk server: from %ld: %.*s%s", msg.msg_fm, static_cast<int>(len), msg.buffer,
                has_newline ? "" : " (no newline)\n");
  }
  std::printf("desk server: stopped\n");
  return kExitOk;
}
