// What ipc_watch is asked to follow and how to show it, read from its arguments.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

#include "common/defaults.h"
#include "common/grammar.h"
#include "common/objects.h"
#include "watch/sample.h"

extern const char* const kWatchUsage;
// Every option ipc_watch takes, as its parser, its --help and bash completion know them.
std::span<const OptionEntry> watch_option_list();

struct Options {
  ObjectKind kind = ObjectKind::kQueue;  // of the objects followed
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
  std::size_t bytes = kDefaultShownBytes;
  bool standing = false;
  bool summary = false;
  bool blocked = false;
  bool detach_bytes = false;
  bool compat = false;  // also the calls of the 32-bit entry
  bool exact = false;
  unsigned long long count = 0;  // 0: no count
  double seconds = -1;
  unsigned long buffer_bytes = 0;       // 0: the tracer's own
  bool verbose = false;                 // libbpf's every message and the verifier's log on stderr
  Encoding encoding = Encoding::kText;  // of a text in JSON
  const char* key_path = nullptr;       // with key_project: the key file the object is named by
  char key_project = 0;
};

// Reads the arguments into `o`, touching nothing outside: false, with `why` filled, for a usage
// error. A key file named is left to be read (key_path).
bool read_options(int argc, char* argv[], Options* o, Refusal* why);

// Reads the arguments into `o` and the key of a key file named; the status of a usage error or
// of a key file that gives no key (said on standard error), or -1 when they are sound. Asked
// only for its option list, prints it and returns the status.
int parse_options(int argc, char* argv[], Options* o);
