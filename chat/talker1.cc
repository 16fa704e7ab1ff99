// talker1: five passes on its own chat queue, each sending one line of at most 49 bytes for the
// relay, pausing 2 seconds and printing one reply; removes the queue when it is done.
#include <sys/msg.h>

#include "chat/chat.h"
#include "common/util.h"

constexpr int kPasses = 5;
constexpr Client kTalker1{.send_type = kClientLine,
                          .receive_type = kTalker1Reply,
                          .line_len = 50,
                          .pause_seconds = 2,
                          .send_failed = "talker1:sending error",
                          .receive_failed = "client : receiving error"};

int main() {
  const int msgqid = open_queue_or_exit(kChatQueueKey);
  run_passes(msgqid, kTalker1, kPasses);
  // The queue goes whatever happened in the passes; a removal refused to a non-owner is not an
  // error of ours.
  msgctl(msgqid, IPC_RMID, nullptr);
  return finish();
}
