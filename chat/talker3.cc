// talker3: until its input ends, sends each line of at most 99 bytes on the "q" queue as type 3,
// pauses 3 seconds and prints one of the lines sent for the relay.
#include "chat/chat.h"
#include "common/usage.h"
#include "common/util.h"

constexpr Client kTalker3{.send_type = kTalker3Line,
                          .receive_type = kClientLine,
                          .line_len = 100,
                          .pause_seconds = 3,
                          .send_failed = "talker3:sending error",
                          .receive_failed = "talker3:receiving error"};

namespace {
constexpr char kUsage[] =
    "usage: talker3\n"
    "Until its input ends, on the \"q\" queue of this folder (key file q, id 'A'): reads a line of\n"
    "at most 99 bytes, sends it as type 3, pauses 3 seconds and prints one type-10 message.\n";
}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  const int msgqid = open_queue_or_exit(kQQueueKey);
  run_passes(msgqid, kTalker3, kUntilInputEnds);
  return finish();
}
