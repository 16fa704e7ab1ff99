// talker2: until its input ends, sends each line of at most 99 bytes on the "q" queue for the
// relay, pauses 3 seconds and prints one reply addressed to it.
#include "chat/chat.h"
#include "common/util.h"

constexpr Client kTalker2{kToRelay, kToTalker2, 100, 3, "talker2:sending error", "talker2:receiving error"};

int main() {
  const int msgqid = open_queue_or_exit(kQKeyPath, kProjectId);
  run_passes(msgqid, kTalker2, kUntilInputEnds);
  return finish();
}
