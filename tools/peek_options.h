// What ipc_peek is asked to show and how, read from its arguments by the tools' one grammar.
#pragma once

#include <cstddef>
#include <span>

#include "common/grammar.h"
#include "view/printer.h"

// How the messages are read: copied one by one (MSG_COPY), or walked in one pass by the
// kernel-side reader.
enum class Reader { kEither, kCopy, kWalk };

struct PeekOptions {
  bool json = false;
  std::size_t head = kWhole;  // the messages shown at most
  Reader reader = Reader::kEither;
  bool verbose = false;  // also what libbpf says
  Encoding encoding = Encoding::kText;
  ObjectName object;
};

// ipc_peek's --help.
extern const char* const kPeekUsage;
// Every option ipc_peek takes, as its parser, its --help and bash completion know them.
std::span<const OptionEntry> peek_option_list();

// Reads the arguments into `o`, touching nothing outside: false, with `why` filled, for a usage
// error.
bool read_peek_options(int argc, char* argv[], PeekOptions* o, Refusal* why);
