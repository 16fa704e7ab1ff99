// What one look of the sampler copies of a queue, and the account of what moved between two
// looks: the parts of sampling that read the kernel's queues and compare what they copied.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

#include "watch/event.h"
#include "watch/sample.h"

namespace sampling {

struct Counters {
  key_t key = 0;
  int id = -1;
  unsigned mode = 0;
  unsigned long cbytes = 0;
  unsigned long qnum = 0;
  unsigned pid_send = 0;
  unsigned pid_receive = 0;
  unsigned uid = 0;
  unsigned cuid = 0;
  long long stime = 0;
  long long rtime = 0;
};

struct Copy {
  long type = 0;
  std::string bytes;
  bool operator==(const Copy&) const = default;
};

// What one look copied of a queue, all of it as the queue stood at one moment: its counters,
// and its messages whole, or its first and its last.
struct Snapshot {
  Counters c;
  bool whole = false;
  std::vector<Copy> head;  // from position 0; every message where whole
  std::vector<Copy> tail;  // the last ones, behind those of head (none where whole)

  // The message at `at`, where this look copied it.
  const Copy* at(std::size_t at) const {
    if (at < head.size()) return &head[at];
    const std::size_t first_of_tail = c.qnum - tail.size();
    if (!whole && at >= first_of_tail && at < c.qnum) return &tail[at - first_of_tail];
    return nullptr;
  }
};

struct Queue {
  Snapshot last;
  bool snapped = false;  // `last` holds a look's copies, not only the counters of the list
  bool unreadable = false;
  // How many the last look found moved at each end: the next copies as many again, and more.
  std::size_t head_moved = 0;
  std::size_t tail_moved = 0;
};

bool followed(const QueueFilter& f, const Counters& c);
// Every queue of this namespace with its counters, from /proc/sysvipc/msg.
bool read_counters(std::vector<Counters>* out);
// The message at position `at`; false with errno where it could not be copied.
bool copy_at(int id, std::size_t at, Copy* out);
// What stands on the queue, oldest first, as far as it can be copied; one that went meanwhile
// gives what was copied. A copy that failed otherwise leaves its errno in `*error`.
std::vector<Copy> copy_messages(int id, unsigned long count, int* error = nullptr);
bool same_counters(const Counters& a, const Counters& b);

enum class Look { kTaken, kMoved, kFailed };

// Copies the queue whole where it is shallow, else its first `head` and last `tail` messages,
// and makes sure the copies are of one moment; kMoved where they are not; kFailed leaves errno.
Look take_snapshot(const Counters& listed, std::size_t head, std::size_t tail, Snapshot* out);

// What moved between two looks: the messages taken (by where they stood) and those sent.
struct Moves {
  std::vector<const Copy*> taken;
  std::vector<Copy> sent;
  bool alike = false;             // another account of the same copies would do as well
  std::vector<bool> taken_alike;  // of each taken: another message that stood has its bytes
};

// Both looks whole: what was taken and what was sent.
Moves moves_of_whole(const Snapshot& was, const Snapshot& now);
// A deep queue, known by its ends: the account that explains the second look by the fewest
// moves; false where none does.
bool moves_of_ends(const Snapshot& was, const Snapshot& now, Moves* m);

unsigned long long now_ns(clockid_t clock = CLOCK_MONOTONIC);
unsigned own_namespace();
// A record of what a look found, as the tracer would have made it where it can say as much.
watch_event record(unsigned call, const Counters& c, unsigned pid);
void with_text(watch_event* e, const Copy& m);
// What the counters say of a queue at one look: "3 messages of 150 bytes".
std::string held(const Counters& c);

}  // namespace sampling
