// How ipc_watch shows an event: one line of text, or one JSON object on a line of its own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>

#include "watch/event.h"
#include "watch/shadow.h"

enum class Kind {
  kNone,
  kSend,
  kReceive,
  kPeek,
  kRefused,
  kPoll,
  kCreate,
  kSet,
  kRemove,
  kAttach,
  kDetach,
  kUndelivered,  // a receive that took a message off its queue and failed to copy it out
  kInterrupted,  // a call a signal broke off: restarted, failed with EINTR, or its thread ended
};

// What a call's record stands for: a failed call is refused, but for a receive under IPC_NOWAIT
// that found nothing, a poll; a receive that failed copying out a message it took, undelivered;
// a call a signal broke off, interrupted. An msgget that opened a queue it did not make is none.
Kind kind_of(const watch_event& e);

constexpr std::size_t kAllBytes = std::numeric_limits<std::size_t>::max();

struct View {
  bool json = false;
  std::size_t bytes = 256;       // of a text shown; kAllBytes for whole texts
  long long wall_offset_ns = 0;  // CLOCK_REALTIME less CLOCK_MONOTONIC
};

// What came of a call a signal broke off, as the records of its thread that followed told.
enum class After {
  kNotFollowed,       // a call whose outcome the tracer does not follow
  kRestarted,         // no handler ran: the kernel went back into the call
  kEintr,             // a handler ran, and the program got EINTR
  kHandlerRestarted,  // a handler ran, and the kernel went back into the call after it
  kEnded,             // its thread ended in it
  kLost,              // not known: records of its thread were lost
  kWatchEnded,        // not known: the watch ended first
  kTooMany,           // not known: more records were held than the watch keeps
};

// What a line adds to the record: whether it was sampled rather than traced, what was inferred,
// and the segment a detach was from (-1: unknown, attached before the watch or inherited).
struct Note {
  bool sampled = false;
  const char* inferred = nullptr;
  int segment = -1;
  const char* kind = nullptr;         // a kind of its own: "standing" (there at the attach), "unseen"
  Wait wait;                          // a traced receive's: how long its message waited
  After after = After::kNotFollowed;  // an interrupted call's
  int signal = 0;                     // the signal whose handler ran, for kEintr and kHandlerRestarted
  // A blocked one's: its IPC namespace is not the watch's; why its queue's key is unknown.
  bool elsewhere = false;
  const char* unknown = nullptr;
};

// Whether the call was made by process `pid`, as the initial PID namespace numbers it or as its
// own does, or handed off by it.
bool made_by(const watch_event& e, long pid);

// `n` and the noun `one` names one of, made plural but for one: "1 byte", "0 bytes".
std::string counted(unsigned long long n, const char* one);

// Writes the line or object of `e`, newline included, to `out`.
void show_event(std::FILE* out, const View& view, const watch_event& e, const Note& note);
// The same for a record classified already, as `k` (kind_of).
void show_event(std::FILE* out, const View& view, const watch_event& e, const Note& note, Kind k);
