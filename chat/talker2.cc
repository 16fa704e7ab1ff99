// talker2: until its input ends, sends each line of at most 99 bytes on the "q" queue for the
// relay, pauses 3 seconds and prints one reply addressed to it.
#include "chat/chat.h"
#include "common/usage.h"
#include "common/util.h"

constexpr Client kTalker2{.send_type = kClientLine,
                          .receive_type = kTalker2Reply,
                          .line_len = 100,
                          .pause_seconds = 3,
                          .send_failed = "talker2:sending error",
                          .receive_failed = "talker2:receiving error"};

namespace {
constexpr char kUsage[] =
    "usage: talker2\n"
    "Until its input ends, on the \"q\" queue of this folder (key file q, id 'A'): reads a line of\n"
    "at most 99 bytes, sends it as type 10, pauses 3 seconds and prints one type-2 message.\n";
}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  const int msgqid = open_queue_or_exit(kQQueueKey);
  run_passes(msgqid, kTalker2, kUntilInputEnds);
  return finish();
}
