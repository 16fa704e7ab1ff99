// Helpers that every program shares: diagnostics, keys, bounded line input, bounded text output
// and the final check of the standard streams.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "common/objects.h"

// Exit statuses shared by all programs.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// What a launcher's child ends with when the program cannot be started, as a shell reports it.
constexpr int kExitCannotStart = 127;

// The name the program was started under, for every line it writes on standard error.
const char* program_name();

// One line on standard error: "<program>: <what>: <strerror(error)>". A caller that must build
// `what` first saves errno at the failing call and hands it over: building runs other calls.
void warn_error(const char* what, int error);
// The same with errno as it stands: only for a `what` that needs no call to be built.
void warn_errno(const char* what);
// Names the object in the diagnostic (as object_name does) with the errno of the failing call,
// saved before the name is built.
void warn_object_errno(const char* kind, KeyFile file, key_t key);

// How every diagnostic names a kernel object: "queue of q, 'A' (key 0x4100c2d1)", with `kind`
// "queue" or "segment". Returns `out`.
const char* object_name(std::span<char> out, const char* kind, KeyFile file, key_t key);

// Says on standard error that the key file `path` is missing, where it was looked for, that an
// empty file of that name will do, and `then` ("" or what the program does next).
void warn_missing_key_file(const char* path, const char* then);

// Reports a failed read of the program's input like warn_errno and makes finish() fail.
void warn_input_failed(const char* what);

// How a stand-in or tool that takes `operands` arguments begins, before it touches anything:
// it answers --help and --version and ends (answer_and_exit_if_asked), holds the standard
// descriptors (reserve_standard_descriptors), and ends with a usage error for any other number
// of arguments or a first one that starts with '-', an option it does not know.
void begin_or_exit(int argc, char* argv[], const char* usage, int operands);

// Holds each of the standard descriptors 0, 1 and 2 that is closed with /dev/null opened the
// wrong way round (0 for writing, 1 and 2 for reading), so that no descriptor opened later lands
// there and takes a standard stream's lines, while a read or write on it still fails as on a
// closed one. For the commands that open descriptors (the stand-ins and tools); the eight
// programs open none.
void reserve_standard_descriptors();

// The key of `file`. A missing key file is reported and ends the program with
// kExitFailure: a failed key must never stand in for a real one.
key_t key_or_exit(KeyFile file);
// The same, reported but not ending the program: -1 for a key file that gives no key.
key_t key_or_warn(KeyFile file);

// Opens the queue under the key of `file`, creating it if absent with permissions 0666; a queue
// that cannot be opened is reported and ends the program with kExitFailure.
int open_queue_or_exit(KeyFile file);

// Reads one line from standard input into `field`: at most size - 1 bytes, stopping after a
// newline (which is kept). True if a line came: it is NUL-terminated and every byte behind its
// first NUL is zero, so nothing of an earlier, longer line survives in the field. False at the
// end of input, with the field unchanged, or after a read error, which is reported here and
// makes finish() fail.
bool read_line(std::span<char> field);

// Prints the text held in `field` up to its first NUL, never beyond the end of the field.
void print_bounded(std::span<const char> field);

// Prints text that came from a queue or the segment, which any local user may write, as
// print_bounded does: byte for byte on a pipe or a file, where peers and scripts rely on every
// byte, and through put_shown on a terminal, so that no byte in it can act on the terminal.
void print_received(std::span<const char> field);

// Prints `line` and a newline.
void print_line(std::string_view line);

// Once `*stopping` is nonzero (a stop signal came), a failed write is not reported: the program
// is ending by that signal, as it would have died of it without a handler.
void silence_output_errors_on_stop(const volatile sig_atomic_t* stopping);

// Flushes standard output; on failure says so on standard error and returns false. A looping
// program calls it each pass, so that a reader sees each result as it comes.
bool flush_stdout();

// Flushes and closes standard output and checks that everything reached it: kExitOk if so and
// no input error came before, otherwise kExitFailure (each failure reported once). Programs
// return its result from main.
int finish();
