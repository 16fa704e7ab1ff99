// The kernel objects the system meets under System V keys: each key file and project id, once.
// The programs take their keys from here through their group's header; the stand-ins, the
// tools, the test harness and the benchmark take them from here directly.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/kinds.h"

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

// The kinds of System V object. The tracer's kernel side is handed a kind as its number, so
// each keeps the number it has here.
enum class ObjectKind { kQueue = 0, kSegment = 1, kSemaphores = 2 };
// The kernel-side programs take a kind by the number of common/kinds.h: the same.
static_assert(static_cast<int>(ObjectKind::kQueue) == IPC_KIND_QUEUE &&
              static_cast<int>(ObjectKind::kSegment) == IPC_KIND_SEGMENT &&
              static_cast<int>(ObjectKind::kSemaphores) == IPC_KIND_SEMAPHORES && IPC_KINDS == 3);

// Every kind, for what looks one up by its words.
inline constexpr ObjectKind kObjectKinds[] = {ObjectKind::kQueue, ObjectKind::kSegment,
                                              ObjectKind::kSemaphores};

// How the tools write a kind, each word once.
struct KindWords {
  const char* noun;       // as a line names one: "queue"
  const char* ipcs_flag;  // what ipcs lists them under: "-q"
  const char* letter;     // the command line's: "q"; nullptr for a kind no tool takes yet
  const char* get_call;   // the calls a diagnostic names: "msgget"
  const char* stat_call;  // "msgctl IPC_STAT"
};

// A switch, so that a kind added without its words fails the build (-Wswitch).
constexpr KindWords words_of(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kQueue:
      return {"queue", "-q", "q", "msgget", "msgctl IPC_STAT"};
    case ObjectKind::kSegment:
      return {"segment", "-m", "m", "shmget", "shmctl IPC_STAT"};
    case ObjectKind::kSemaphores:
      return {"semaphore set", "-s", nullptr, "semget", "semctl IPC_STAT"};
  }
  return {"object", "", nullptr, "get", "IPC_STAT"};  // no kind: an enum's value cast from a stray number
}

// The kind the command line's `letter` names; false for a letter of none.
constexpr bool kind_of_letter(std::string_view letter, ObjectKind* kind) {
  for (const ObjectKind k : kObjectKinds) {
    if (words_of(k).letter == nullptr || letter != words_of(k).letter) continue;
    *kind = k;
    return true;
  }
  return false;
}

struct SystemObject {
  KeyFile key;
  ObjectKind kind;
};
inline constexpr SystemObject kSystemObjects[] = {{kChatQueueKey, ObjectKind::kQueue},
                                                  {kQQueueKey, ObjectKind::kQueue},
                                                  {kDeskQueueKey, ObjectKind::kQueue},
                                                  {kDeskSegmentKey, ObjectKind::kSegment}};
