// poster: posts every input line to the desk server, signed with its process id, without ever
// waiting for room on the desk queue.
#include <sys/msg.h>
#include <unistd.h>

#include <span>

#include "common/util.h"
#include "desk/local.h"

int main() {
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
