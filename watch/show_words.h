// The words ipc_watch's lines and JSON objects share: the names of kinds and calls, what a
// record's text is, and the wall-clock time of a stamp. For show.cc and show_words.cc only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "watch/show.h"

namespace show_words {

inline std::string format(const char* fmt, auto... args) {
  char s[160];
  std::snprintf(s, sizeof s, fmt, args...);
  return s;
}

const char* kind_name(CallKind k);
// The kind a line says: the note's own, else the call's.
const char* kind_word(const Note& n, CallKind k);
// The name of the program that made the call, as its record carries it.
std::string comm_of(const watch_event& e);
// The error a failed call returned, or 0 where its return names none.
int error_of(const watch_event& e);
// The error's name ("ENOMSG"), or null where it has none.
const char* error_name(int error);
// The id of the queue or segment the line names, or -1 where it is unknown.
int object_id(const watch_event& e, const Note& n);
// The bytes a received or sent message held, as the call says.
unsigned long long message_size(const watch_event& e);
const char* call_name(unsigned call);
// A thread asleep in its call right now, as /proc tells: no result yet, no text.
bool blocked(const Note& n);
bool is_receive(const watch_event& e);
bool has_text(CallKind k);
// The text could not be read where the kernel took it: the record carries none.
bool text_unread(const watch_event& e, CallKind k);
// A send whose buffer changed during the call: its text is the bytes at the call's entry.
bool text_changed(const watch_event& e, CallKind k);
struct Restart {
  long long code;
  const char* name;
};
// What a return of a call broken off by a signal means, or null for any other return.
const Restart* restart_of(long long ret);
// What came of an interrupted call, in a word, and why it is not known (null where it is).
const char* then_name(After a);
const char* then_why(After a);
// "signal 10 (SIGUSR1)".
std::string signal_words(int signal);
// The text a record carries and the NULs that pad it at its end, said as a count.
std::string_view text_of(const watch_event& e, std::size_t* trailing_nuls);
// The wall-clock time of a monotonic stamp, in UTC to the nanosecond.
std::string wall(const View& v, unsigned long long mono_ns, bool iso);

}  // namespace show_words
