// The usage texts of every command: asked for with --help, a text goes to standard output and
// the run ends with status 0 (--version likewise prints the version); after wrong arguments it
// goes to standard error and the status is 2.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/util.h"

// Whether two texts are the same: written out, since a call of strcmp costs every start-up a
// symbol to bind, for an answer that almost no run asks for.
constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// What answer_if_asked returns when neither --help nor --version is the only argument.
constexpr int kNotAsked = -1;

// Prints `usage` if the only argument is --help, or the version if it is --version, and
// returns the exit status; otherwise returns kNotAsked. A program calls it before it touches
// anything, so that asking for help never changes a thing.
inline int answer_if_asked(int argc, char* argv[], const char* usage) {
  if (argc != 2) return kNotAsked;
  if (same_text(argv[1], "--help")) {
    std::fputs(usage, stdout);
  } else if (same_text(argv[1], "--version")) {
    std::fputs(program_name(), stdout);
    std::fputs(" (ipctalk) " IPCTALK_VERSION "\n", stdout);
  } else {
    return kNotAsked;
  }
  return finish();
}

// The same for the stand-ins and tools: ends the run once it has answered.
inline void answer_and_exit_if_asked(int argc, char* argv[], const char* usage) {
  if (const int status = answer_if_asked(argc, argv, usage); status != kNotAsked) std::exit(status);
}

// Prints `usage` to standard error and returns the status of a usage error.
inline int usage_error(const char* usage) {
  std::fputs(usage, stderr);
  return kExitUsage;
}

// The arguments "q|m PATH ID" of the tools that work on the queue (q) or the segment (m) under
// the key of PATH and a one-character ID. False if they are not that.
struct ObjectArgs {
  ObjectKind kind;
  const char* path;
  char id;
};
inline bool object_args(int argc, char* argv[], ObjectArgs* args) {
  ObjectKind kind{};
  if (argc != 4 || std::strlen(argv[3]) != 1 || !kind_of_letter(argv[1], &kind)) return false;
  *args = ObjectArgs{kind, argv[2], argv[3][0]};
  return true;
}
