// Role addresses, lengths and the message record that the desk tools share; their keys,
// kDeskQueueKey and kDeskSegmentKey, come with common/objects.h.
#pragma once

#include <cstddef>

#include "common/objects.h"

// Role addresses, used as message types.
constexpr long SERVER = 1;
constexpr long EDITOR = 5;
constexpr long WRITER = 4;

// Three quantities that happen to be 1024, each for a reason of its own:
// the desk segment's size, the least that segreader takes and the most text it prints;
constexpr std::size_t kSegmentSize = 1024;
// the record's text field, which a line fills from its start;
constexpr std::size_t kBufferLen = 1024;
// the bytes each message hands to the queue, counted from the end of msg_to: msg_fm and all of
// buffer but its last 8 bytes.
constexpr std::size_t kDeskTextLen = 1024;
constexpr std::size_t kLineLen = 1000;  // a line is at most 999 bytes and its NUL

struct MESSAGE {
  long msg_to;  // the message type: the addressee's role
  long msg_fm;  // the sender's process id
  char buffer[kBufferLen];
};
static_assert(sizeof(long) == 8);
static_assert(offsetof(MESSAGE, msg_to) == 0 && offsetof(MESSAGE, msg_fm) == 8 &&
              offsetof(MESSAGE, buffer) == 16);
static_assert(sizeof(MESSAGE) == 16 + kBufferLen);

// What travels fits the record, and a line with its NUL (at most 1000 bytes) always travels
// whole.
static_assert(kDeskTextLen <= sizeof(MESSAGE) - offsetof(MESSAGE, msg_fm));
static_assert(kDeskTextLen - sizeof(long) >= kLineLen && kLineLen <= kBufferLen);
