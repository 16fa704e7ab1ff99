// poster: posts every input line to the desk server, signed with its process id, without ever
// waiting for room on the desk queue.
#include <sys/msg.h>
#include <unistd.h>

#include <span>

#include "common/usage.h"
#include "common/util.h"
#include "desk/local.h"

namespace {
constexpr char kUsage[] =
    "usage: poster\n"
    "Posts every line of its input (at most 999 bytes a message) to the desk queue of this folder\n"
    "(the folder itself, id 'M'), addressed to SERVER and signed with its process id, never\n"
    "waiting for room; a line the full queue refuses prints \"client: msg send\".\n";
}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  const pid_t cli_pid = getpid();
  const int mid = open_queue_or_exit(kDeskQueueKey);
  MESSAGE msg{};
  while (read_line(std::span(msg.buffer, kLineLen))) {
    msg.msg_to = SERVER;
    msg.msg_fm = cli_pid;
    if (msgsnd(mid, &msg, kDeskTextLen, IPC_NOWAIT) == -1) {
      print_line("client: msg send");
      // Whoever watches the poster learns of each dropped line as it happens.
      if (!flush_stdout()) break;
    }
  }
  return finish();
}
