// talker3: until its input ends, sends each line of at most 99 bytes on the "q" queue as type 3,
// pauses 3 seconds and prints one of the lines sent for the relay.
#include "chat/chat.h"
#include "common/util.h"

constexpr Client kTalker3{kToOutside, kToRelay, 100, 3, "talker3:sending error", "talker3:receiving error"};

int main() {
  const int msgqid = open_queue_or_exit(kQKeyPath, kProjectId);
  run_passes(msgqid, kTalker3, kUntilInputEnds);
  return finish();
}
