// The usage texts of the stand-ins and tools: asked for with --help, a text goes to standard
// output and the run ends with status 0; after wrong arguments it goes to standard error and
// the status is 2.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Prints `usage` and ends the run with status 0 if the only argument is --help.
inline void help_if_asked(int argc, char* argv[], const char* usage) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
}

// Prints `usage` to standard error and returns the status of a usage error.
inline int usage_error(const char* usage) {
  std::fputs(usage, stderr);
  return 2;
}
