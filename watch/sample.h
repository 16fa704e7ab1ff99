// Sampling, where tracing is not allowed: the queues of the caller's own namespace looked at
// again and again through /proc/sysvipc/msg and MSG_COPY, and what changed between two looks
// told as events, each marked as sampled, with what could only be inferred said.
#pragma once

#include <sys/types.h>

#include <string>

#include "watch/event.h"
#include "watch/show.h"

// Which queues a sampler or a listing follows: all of the namespace, or one by id or key.
struct QueueFilter {
  bool by_id = false;
  int id = -1;
  bool by_key = false;
  key_t key = 0;
};

struct Sampler;

// nullptr if the counters cannot be read, with `why`.
Sampler* start_sampler(const QueueFilter& filter, std::string* why);

// Looks once, and hands each change seen since the last look to `seen`: a message found new is
// a send, one found gone a receive, each of the bytes copied; where alike messages stood, so
// that which moved is not known, the line says so; where the queue may not be read (said once on
// standard error) or changed beyond what its copied ends tell, only what its counters say. A
// queue up to 256 deep is copied whole, a deeper one by its ends. The first look only takes in
// what stands. False if a look failed (errno set).
bool read_sampler(Sampler* s, void (*seen)(void* context, const watch_event& e, const Note& n),
                  void* context);

// How long to pause before the next look: what keeps sampling to a tenth of a core, from what
// the last look cost.
int sampler_pause_ms(const Sampler* s);
// The time from one look to the next, as measured over every look so far (before the second,
// what the first cost and the pause after it); the longest of them; how many looks there were.
double sampler_interval_ms(const Sampler* s);
double sampler_longest_gap_ms(const Sampler* s);
unsigned long long sampler_looks(const Sampler* s);

void stop_sampler(Sampler* s);

// Copies what stands now on each followed queue of this namespace, oldest first, into records
// of kind "standing" (msgrcv records under MSG_COPY whose position is their place), handed to
// `seen`. A queue that may not be read here is skipped, with a line on standard error that names
// it. False if a queue could not be read otherwise (errno set).
bool list_standing(const QueueFilter& filter,
                   void (*seen)(void* context, const watch_event& e, const Note& n), void* context);

// Hands to `seen` a record of kind "blocked" for each thread that sleeps in msgsnd or msgrcv on a
// followed queue right now, of the IPC namespace of inode `ns` (0: any), as /proc tells: its
// queue, the size it offers or takes, the type it asks for. Returns how many processes or threads
// could not be read (and so are not listed), or -1 if /proc could not.
long list_blocked(const QueueFilter& filter, unsigned ns,
                  void (*seen)(void* context, const watch_event& e, const Note& n), void* context);
