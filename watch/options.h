// What ipc_watch is asked to follow and how to show it, read from its arguments.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "view/json.h"
#include "watch/sample.h"

extern const char kWatchUsage[];

struct Options {
  bool segments = false;
  QueueFilter object;
  bool all_namespaces = false;
  long ns_of = -1;
  bool has_type = false;
  long long type = 0;
  long pid = -1;
  const char* program = nullptr;
  bool errors_only = false;
  bool quiet_polls = false;
  bool json = false;
  Encoding encoding = Encoding::kText;  // of a text in JSON
  std::size_t bytes = 256;
  bool standing = false;
  bool summary = false;
  bool blocked = false;
  bool detach_bytes = false;
  bool compat = false;  // also the calls of the 32-bit entry
  bool exact = false;
  unsigned long long count = 0;  // 0: no count
  double seconds = -1;
  unsigned long buffer_bytes = 0;  // 0: the tracer's own
};

// Reads the arguments into `o`; a usage error's status (said on standard error), or -1 when they
// are sound.
int parse_options(int argc, char* argv[], Options* o);
