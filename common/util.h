// Helpers that every program shares: diagnostics, bounded line input, bounded text output and
// the final check of standard output.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Exit statuses shared by all programs.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// One line on standard error: "<program>: <what>: <strerror(errno)>".
void warn_errno(const char* what);

enum class LineRead { kLine, kEnd, kError };

// Reads one line from standard input into `field`: at most size - 1 bytes, stopping after a
// newline (which is kept). On kLine the text is NUL-terminated and every byte behind its first
// NUL is zero, so nothing of an earlier, longer line survives in the field. On kEnd (input
// ended before any byte was read) the field is left unchanged; after kError its content is
// unspecified, and every caller stops reading then.
LineRead read_line(std::span<char> field);

// Opens the queue under the key of `path` and `id`, creating it if absent with permissions 0666.
// A missing key file or a queue that cannot be opened is reported and ends the program with
// kExitFailure: a failed key must never stand in for a real one.
int open_queue_or_exit(const char* path, char id);

// Prints the text held in `field` up to its first NUL, never beyond the end of the field.
void print_bounded(std::span<const char> field);

// Prints `line` and a newline.
void print_line(std::string_view line);

// Flushes standard output; on failure says so on standard error and returns false.
bool flush_stdout();

// Flushes standard output and checks that everything written reached it: kExitOk if so,
// otherwise a diagnostic and kExitFailure. Programs return its result from main.
int finish_stdout();
