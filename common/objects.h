// The kernel objects the system meets under System V keys: each key file and project id, once.
// The programs take their keys from here through their group's header; the stand-ins, the
// tools, the test harness and the benchmark take them from here directly.
#pragma once

#include <cstddef>

// The two halves of a key: a file in the working folder (only its identity counts) and a
// one-byte project id.
struct KeyFile {
  const char* path;
  char project_id;
};

inline constexpr KeyFile kChatQueueKey{"chat", 'A'};       // talker1 and the relay
inline constexpr KeyFile kQQueueKey{"q", 'A'};             // talker2, talker3 and the relay
inline constexpr KeyFile kDeskQueueKey{".", 'M'};          // poster and the desk server
inline constexpr KeyFile kDeskSegmentKey{"shmfile", 'S'};  // the segment writer and segreader

struct SystemObject {
  KeyFile key;
  bool queue;  // a message queue, else a shared-memory segment
};
inline constexpr SystemObject kSystemObjects[] = {
    {kChatQueueKey, true}, {kQQueueKey, true}, {kDeskQueueKey, true}, {kDeskSegmentKey, false}};
