// How ipc_watch shows an event: one line of text, or one JSON object on a line of its own, by
// a printer of the one format, chosen once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "common/defaults.h"
#include "common/objects.h"
#include "view/json.h"
#include "watch/event.h"
#include "watch/shadow.h"

class Summary;

enum class CallKind {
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
CallKind kind_of(const watch_event& e);
// The kind of object a record's call is made on: a segment for shmat and shmdt, else a queue (a
// look's records too, since only queues are sampled).
ObjectKind object_kind_of(const watch_event& e);

constexpr std::size_t kAllBytes = std::numeric_limits<std::size_t>::max();

struct View {
  Encoding encoding = Encoding::kText;     // of a text in JSON
  std::size_t bytes = kDefaultShownBytes;  // of a text shown; kAllBytes for whole texts
  long long wall_offset_ns = 0;            // CLOCK_REALTIME less CLOCK_MONOTONIC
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

// A line's own kind, where it is not the call's: what /proc or the counters told, not a call.
enum class NoteKind {
  kCall,      // the call's own (kind_of)
  kStanding,  // a message there at the attach
  kUnseen,    // calls the watch did not see, found by the kernel's count
  kBlocked,   // a thread asleep in its call right now
};

// What a line adds to the record: whether it was sampled rather than traced, what was inferred,
// and the segment a detach was from (-1: unknown, attached before the watch or inherited).
struct Note {
  bool sampled = false;
  const char* inferred = nullptr;
  int segment = -1;
  NoteKind kind = NoteKind::kCall;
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

// The output of a watch in one format: each event's line or object, newline included, and the
// summary at its end.
class EventPrinter {
 public:
  virtual ~EventPrinter() = default;
  // `k` is kind_of(e), found once by the caller.
  virtual void event(const watch_event& e, const Note& note, CallKind k) = 0;
  void event(const watch_event& e, const Note& note) { event(e, note, kind_of(e)); }
  virtual void summary(const Summary& s) = 0;
};

enum class Format { kText, kJson };

std::unique_ptr<EventPrinter> make_event_printer(Format format, std::FILE* out, const View& view);
