// The command-line grammar of the tools that name a queue or a segment (ipc_peek, ipc_watch):
// each tool's options in one list, from which come its parser, its --help lines and its bash
// completion; options anywhere among the arguments, --opt=value or --opt value, -- ending them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/objects.h"

// One option of a tool. An entry without a name is a heading of the --help text.
struct OptionEntry {
  std::string_view name;   // without the leading "--"
  char letter = 0;         // also "-letter", if not 0
  std::string_view value;  // what it takes, as --help names it; empty: nothing
  std::string_view help;   // its line in --help
};

// The options both tools take, for their lists: the object by id or key, the libbpf diagnostics,
// and the JSON encoding of a message's bytes.
inline constexpr OptionEntry kIdOption{"id", 0, "N", "the one whose id is N"};
inline constexpr OptionEntry kKeyOption{"key", 0, "KEY",
                                        "the one under KEY, in hexadecimal as ipcs prints it"};
inline constexpr OptionEntry kVerboseOption{"verbose", 'v', "", "also what the BPF library says as it loads"};
inline constexpr OptionEntry kEncodingOption{"encoding", 0, "text|base64|both",
                                             "how --json writes a message's bytes (text)"};
// The options every command answers alone, before anything (common/usage.h): the grammar adds
// them to each tool's list, in its help, its completion and its refusals.
inline constexpr OptionEntry kAskedAlone[] = {
    {"", 0, "", "Asked alone:"},
    {"help", 0, "", "this text, on standard output"},
    {"version", 0, "", "the version"},
};

// Asked as the only argument, a tool prints its options, one a line, for bash completion.
inline constexpr std::string_view kOptionListFlag = "--list-options";

// Why the arguments were refused: printed as "PROGRAM: WHY 'TYPED'", TYPED shown safely.
struct Refusal {
  std::string why;
  bool has_typed = false;
  std::string typed;
};

// One option as it was given, in the order typed.
struct Given {
  std::size_t option;  // its place in the tool's list
  std::string typed;   // its name as typed ("-n", "--head"), for what is said of it
  const char* value;   // what follows it, or nullptr where nothing does
};

// The arguments split into options and the rest (the operands), in the order typed.
struct Arguments {
  std::vector<Given> options;
  std::vector<const char*> operands;
};

// Splits argv by the tool's list. False, with `why` said, for an option the list does not
// have (named in full: no abbreviation), or a value given to one that takes none.
bool read_arguments(int argc, char* argv[], std::span<const OptionEntry> list, Arguments* args, Refusal* why);

// A queue (q) or segment (m), named by a key file and a project id, by --id or by --key.
struct ObjectName {
  bool named = false;  // q or m was given
  ObjectKind kind = ObjectKind::kQueue;
  const char* path = nullptr;  // with `project`: the key file's
  char project = 0;
  bool by_id = false;
  int id = -1;
  bool by_key = false;
  key_t key = 0;
};

// Reads --id's value (`is_key` false) or --key's into `o`.
bool read_object_option(const Given& g, bool is_key, ObjectName* o, Refusal* why);
// Reads the operands "q|m [PATH ID]" into `o`; with `required`, the object must be named whole.
bool read_object(const std::vector<const char*>& operands, bool required, ObjectName* o, Refusal* why);

// Reads an option's value as a whole number from `least` to `most`; else says "TYPED takes
// TAKES, not 'VALUE'".
bool read_whole(const Given& g, long long least, long long most, const char* takes, long long* n,
                Refusal* why);
// Reads --encoding's value.
bool read_encoding(const Given& g, Encoding* e, Refusal* why);
// Fills `why` with "TYPED takes TAKES, not 'VALUE'" (or without the value where none was given);
// returns false, for a refusal's return.
bool refuse_value(const Given& g, const char* takes, Refusal* why);
bool refuse(Refusal* why, std::string text, const char* typed = nullptr);

// The refusal's line, without the program's name, its typed text shown safely.
std::string refusal_line(const Refusal& why);
// Says the refusal on standard error, then `usage`; the status of a usage error.
int say_refusal(const Refusal& why, const char* usage);
// Prints every option of `list` and those asked alone, one a line, long names and letters, and
// returns the status.
int print_option_list(std::span<const OptionEntry> list);

// ---- The --help text, made from the list when the program is built ----

// An option's help that ends in its default, "of each text (256)", the number written from the
// default itself so that the text cannot fall behind it.
struct HelpWithDefault {
  char text[96]{};  // a help too long for it fails the build: no constant writes past its end
  std::size_t size = 0;
  constexpr std::string_view view() const { return {text, size}; }
};

constexpr HelpWithDefault with_default(std::string_view help, unsigned long long n) {
  HelpWithDefault h;
  for (const char c : help) h.text[h.size++] = c;
  h.text[h.size++] = ' ';
  h.text[h.size++] = '(';
  char digits[20]{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) h.text[h.size++] = digits[--count];
  h.text[h.size++] = ')';
  return h;
}

namespace help_text {

constexpr std::size_t kColumn = 24;  // where an option's help begins

// Writes (or, with `out` null, counts) the option lines of `list`: returns their length.
constexpr std::size_t write_options(std::span<const OptionEntry> list, char* out) {
  std::size_t n = 0;
  const auto put = [&](std::string_view s) {
    for (const char c : s) {
      if (out != nullptr) out[n] = c;
      ++n;
    }
  };
  for (const OptionEntry& o : list) {
    if (o.name.empty()) {
      put(o.help);
      put("\n");
      continue;
    }
    std::size_t start = n;
    put("  ");
    if (o.letter != 0) {
      put("-");
      put(std::string_view(&o.letter, 1));
      put(", ");
    }
    put("--");
    put(o.name);
    if (!o.value.empty()) {
      put(" ");
      put(o.value);
    }
    // A name too long for its column has its help on the next line.
    if (n - start >= kColumn) {
      put("\n");
      start = n;
    }
    while (n - start < kColumn) put(" ");
    put(o.help);
    put("\n");
  }
  return n;
}

}  // namespace help_text

// A tool's --help: `head`, its option lines, then `tail`; a NUL-terminated array made at compile
// time, so that asking for help costs no work.
template <std::size_t N>
struct HelpText {
  std::array<char, N> text{};
  constexpr const char* c_str() const { return text.data(); }
};

template <std::size_t N>
constexpr HelpText<N> make_help(std::string_view head, std::span<const OptionEntry> list,
                                std::string_view tail) {
  HelpText<N> h;
  std::size_t n = 0;
  for (const char c : head) h.text[n++] = c;
  n += help_text::write_options(list, h.text.data() + n);
  n += help_text::write_options(kAskedAlone, h.text.data() + n);
  for (const char c : tail) h.text[n++] = c;
  h.text[n] = '\0';
  return h;
}

constexpr std::size_t help_size(std::string_view head, std::span<const OptionEntry> list,
                                std::string_view tail) {
  return head.size() + help_text::write_options(list, nullptr) +
         help_text::write_options(kAskedAlone, nullptr) + tail.size() + 1;
}
