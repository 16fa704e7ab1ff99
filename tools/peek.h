// What ipc_peek's readers share: how a failure is said, and how a look at a queue is timed so
// that a change within one second of the kernel's clock is not missed.
#pragma once

#include <sys/msg.h>

#include <cstddef>
#include <ctime>

#include "view/printer.h"
#include "view/target.h"

// Up to this many messages, copying them all costs less than loading the one-pass reader (a few
// milliseconds): MSG_COPY walks from the head to each, so a whole copy of n takes about n * n / 2
// steps of the kernel's list.
constexpr std::size_t kCheapCopies = 4000;

// What the walk path gives when it shows nothing: the messages are to be copied instead.
constexpr int kCopyInstead = -1;

// Says that `call` failed on `t`, with errno; the status of a runtime failure.
int fail(const Target& t, const char* call);
// Says that the object the user named is not there, in the words of what they named.
int missing(const Target& t);
// Fails as `fail` does, but says in so many words that an object was removed meanwhile.
int fail_stat(const Target& t, const char* call);
// Fails as `fail` does, first ending what `out` began, so that what was printed still parses.
int fail_closing(const Target& t, const char* call, Printer& out);

// The largest message the kernel takes, which bounds the copy buffer; 8192 where it cannot say.
std::size_t largest_message();
// The kernel's clock in whole seconds, as it stamps a queue's last send and receive.
time_t kernel_seconds();
// Whether a send and a receive from second `since` on could leave `ds` as it is.
bool change_can_hide(const msqid_ds& ds, time_t since);
// Waits, a second at most, until the kernel's clock has passed second `s`.
void wait_past(time_t s);
// The queue's counters at the start of a look, and the second it began in; -1 (errno set) if
// they could not be read.
int settle(const Target& t, time_t* began, msqid_ds* before);

// Shows the first `head` messages of the queue, each copied with MSG_COPY.
int peek_by_copy(const Target& t, std::size_t head, Printer& out);
// Reads the queue in one pass and shows it. Where the reader may not be used here, or the queue
// moved under every walk, kCopyInstead; if the reader was `required`, a line that says why.
// The ring is sized by `ds`, the queue as it stood just before.
int peek_by_walk(const Target& t, std::size_t head, bool required, const msqid_ds& ds, Printer& out);
