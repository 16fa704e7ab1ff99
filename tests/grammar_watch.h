// ipc_watch's side of the grammar's tests, in a file apart: its headers and ipc_peek's each
// name a Kind of their own.
#pragma once

#include <sys/types.h>

#include <span>
#include <sstream>
#include <string>

#include "common/grammar.h"

namespace grammar_test {

inline const char* encoding_name(Encoding e) {
  return e == Encoding::kText ? "text" : e == Encoding::kBase64 ? "base64" : "both";
}

// The fields an object names, as words; empty for none.
inline std::string object_words(bool named, ObjectKind kind, const char* path, char project, bool by_id,
                                int id, bool by_key, key_t key) {
  std::ostringstream s;
  if (named) s << " " << (words_of(kind).letter != nullptr ? words_of(kind).letter : "(no letter)");
  if (path != nullptr) s << " path=" << path << " project=" << project;
  if (by_id) s << " id=" << id;
  if (by_key) s << " key=" << std::hex << key << std::dec;
  return s.str();
}

// What ipc_watch's parser makes of argv: its fields that differ from their defaults, as words,
// or "refused: " and the refusal's line.
std::string watch_parsed(int argc, char* argv[]);
// What parse_options returns for argv.
int watch_status(int argc, char* argv[]);
const char* watch_usage();
std::span<const OptionEntry> watch_options();

}  // namespace grammar_test
