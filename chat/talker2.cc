// talker2: sends each input line on the "q" queue as type 10 and prints one type-2 reply a pass.
#include "chat/chat.h"

int main() {
  return run_endless_client(EndlessClient{
      .send_type = kToRelay,
      .receive_type = kToTalker2,
      .receive_type_in_record = false,
      .pause_seconds = 3,
      .send_failed = "talker2:sending error",
      .receive_failed = "talker2:receiving error",
  });
}
