// talker3: sends each input line on the "q" queue as type 3 and prints one type-10 message a pass.
#include "chat/chat.h"

int main() {
  return run_endless_client(EndlessClient{
      .send_type = kFromTalker3,
      .receive_type = kToRelay,
      .receive_type_in_record = true,
      .pause_seconds = 3,
      .send_failed = "talker3:sending error",
      .receive_failed = "talker3:receiving error",
  });
}
