// The three chat clients as the tests know them: one table of their keys, types, bounds, pauses
// and failure lines, which every suite that runs them takes its rows from.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "harness.h"

namespace harness {

struct ChatClient {
  const char* name;
  key_t (Workspace::*key)() const;
  long send_type;
  long receive_type;
  std::size_t bound;  // a line read takes at most bound - 1 bytes
  Clock::duration pause;
  const char* send_failed;  // the fixed failure lines, with their newline
  const char* receive_failed;
  bool removes_queue;  // at the end of its passes or of its input
  int passes;          // 0: as many as its input has lines
};
inline void PrintTo(const ChatClient& c, std::ostream* os) { *os << c.name; }

inline const ChatClient kChatClients[] = {
    {.name = "talker1",
     .key = &Workspace::chat_key,
     .send_type = 10,
     .receive_type = 1,
     .bound = 50,
     .pause = std::chrono::seconds(2),
     .send_failed = "talker1:sending error\n",
     .receive_failed = "client : receiving error\n",
     .removes_queue = true,
     .passes = 5},
    {.name = "talker2",
     .key = &Workspace::q_key,
     .send_type = 10,
     .receive_type = 2,
     .bound = 100,
     .pause = std::chrono::seconds(3),
     .send_failed = "talker2:sending error\n",
     .receive_failed = "talker2:receiving error\n",
     .removes_queue = false,
     .passes = 0},
    {.name = "talker3",
     .key = &Workspace::q_key,
     .send_type = 3,
     .receive_type = 10,
     .bound = 100,
     .pause = std::chrono::seconds(3),
     .send_failed = "talker3:sending error\n",
     .receive_failed = "talker3:receiving error\n",
     .removes_queue = false,
     .passes = 0},
};

}  // namespace harness
