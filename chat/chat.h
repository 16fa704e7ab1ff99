// The chat record, queue keys, message types and lengths that the three chat clients share, and
// the passes that each of them runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "common/objects.h"

constexpr std::size_t kTextLen = 100;

// One chat message as it travels: the type, then all 100 text bytes.
struct mbuf {
  long mtype;
  char mtext[kTextLen];
};
static_assert(sizeof(long) == 8);
static_assert(offsetof(mbuf, mtype) == 0 && offsetof(mbuf, mtext) == 8);
static_assert(sizeof(mbuf::mtext) == kTextLen);

// The two chat queues: talker1's own, and "q", shared by talker2 and talker3 (kChatQueueKey and
// kQQueueKey, both with id 'A').

// Message types, named by what they carry, which holds on every queue they travel on.
constexpr long kClientLine = 10;   // talker1's and talker2's lines, for the relay; talker3 takes them on "q"
constexpr long kTalker1Reply = 1;  // the relay's replies on the chat queue
constexpr long kTalker2Reply = 2;  // the relay's replies on "q"
constexpr long kTalker3Line = 3;   // talker3's lines: no client takes them, a relay may

// What one client sends, takes and prints, in this order.
struct Client {
  long send_type;
  long receive_type;
  std::size_t line_len;  // a line is at most line_len - 1 bytes
  unsigned pause_seconds;
  std::string_view send_failed;
  std::string_view receive_failed;
};

constexpr int kUntilInputEnds = -1;

// Runs `passes` passes (or kUntilInputEnds) on the queue `msgqid`. Each reads a line into the
// send record, sends it, pauses, takes the oldest message of the client's receive type and
// prints what it carried (or the failure line), then flushes. The passes stop early when the
// input ends or fails, with nothing sent, when the output fails, or, where `stopped` is given,
// as soon as it is nonzero after a call returns (a signal handler sets it).
void run_passes(int msgqid, const Client& client, int passes, const volatile sig_atomic_t* stopped = nullptr);
