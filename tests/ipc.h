// The System V helpers: keys, the test's own queues and segments, messages sent, taken and
// looked at without taking them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness_base.h"

namespace harness {

// The key a program derives from `path` and `id`; the file must exist.
key_t key_of(const std::string& path, char id);

// Removes whatever queue or segment stands under `key`, if any.
void remove_queue(key_t key);
void remove_segment(key_t key);
bool queue_exists(key_t key);
bool segment_exists(key_t key);

// A raw message as it stands on a queue: the type and the text bytes.
struct Message {
  long type = 0;
  std::string text;
};

// Opens the queue under `key`, making it (0666, or `mode`) if absent; a queue the test makes is
// its own (see Workspace). A queue that cannot be had ends the test with the reason.
int open_queue(key_t key, int mode = 0666);
// Makes a segment of `size` bytes under `key`, which must be free, and fills it with `content`
// and a NUL where they fit (all zeros for no content); ends the test with the reason if it
// cannot.
int make_segment(key_t key, std::size_t size, std::string_view content, int mode = 0666);
void send(int qid, long type, std::string_view text);
// Takes the oldest message of `type` (0: any) with at most `max` text bytes, waiting at most
// `timeout`. No message in time gives std::nullopt; so does a failed receive, which fails the
// test with the reason (a message too long for `max` waits: E2BIG) and what is on the queue.
std::optional<Message> receive(int qid, long type, std::size_t max, Clock::duration timeout);
// Waits in msgrcv itself for the oldest message of `type`, at most `timeout`, and gives it with
// the moment the kernel woke the wait: when the program sent it, to within a wake-up.
std::optional<std::pair<Message, Clock::time_point>> receive_when_sent(int qid, long type, std::size_t max,
                                                                       Clock::duration timeout);
// What waits on the queue, oldest first ("type 1, 100 bytes; ..."), copied without taking it.
std::string describe_queue(int qid);
// Number of messages on the queue; a queue that cannot be read fails the test.
std::size_t queue_length(int qid);
// Sets a queue's byte limit (raising it past the system's default needs root).
void set_queue_bytes(int qid, std::size_t bytes);
// The permission bits of the queue under `key`, or -1 if there is none.
int queue_mode(key_t key);

}  // namespace harness
