// The tools' command-line grammar: getopt_long over each tool's list, and the one reader of the
// object a tool is pointed at.
#include "common/grammar.h"

#include <getopt.h>
#include <sys/ipc.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/display.h"
#include "common/number.h"
#include "common/usage.h"
#include "common/util.h"

namespace {

// getopt_long's code for the list's option i: above every letter, and above 1, which it gives
// for an operand; and for kAskedAlone's option i.
constexpr int kFirstCode = 1000;
constexpr int kAloneCode = 900;

struct Table {
  std::vector<option> longs;
  std::string letters;
};

Table table_of(std::span<const OptionEntry> list) {
  Table t;
  // "-": operands come back in order, as code 1, whatever POSIXLY_CORRECT says, so that options
  // stand anywhere; ":": a missing value is told apart from an unknown option, and getopt itself
  // prints nothing.
  t.letters = "-:";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const OptionEntry& o = list[i];
    if (o.name.empty()) continue;
    t.longs.push_back(option{o.name.data(), o.value.empty() ? no_argument : required_argument, nullptr,
                             kFirstCode + static_cast<int>(i)});
    if (o.letter == 0) continue;
    t.letters += o.letter;
    if (!o.value.empty()) t.letters += ':';
  }
  for (std::size_t i = 1; i < std::size(kAskedAlone); ++i)
    t.longs.push_back(
        option{kAskedAlone[i].name.data(), no_argument, nullptr, kAloneCode + static_cast<int>(i)});
  t.longs.push_back(option{nullptr, 0, nullptr, 0});
  return t;
}

// The option getopt_long returned as `code` (or named in optopt), or null for a letter of none.
const OptionEntry* entry_of(std::span<const OptionEntry> list, int code) {
  if (code >= kFirstCode) return &list[static_cast<std::size_t>(code - kFirstCode)];
  const auto alone = static_cast<std::size_t>(code - kAloneCode);
  if (code >= kAloneCode && alone < std::size(kAskedAlone)) return &kAskedAlone[alone];
  for (const OptionEntry& o : list)
    if (!o.name.empty() && o.letter == code) return &o;
  return nullptr;
}

// The name an option was typed by: "-n", or a long one up to its "=".
std::string typed_name(const char* element, int code) {
  if (element[0] == '-' && element[1] == '-') {
    const char* end = std::strchr(element, '=');
    return end == nullptr ? std::string(element) : std::string(element, end);
  }
  return std::string("-") + static_cast<char>(code);
}

}  // namespace

bool refuse(Refusal* why, std::string text, const char* typed) {
  why->why = std::move(text);
  why->has_typed = typed != nullptr;
  why->typed = typed != nullptr ? typed : "";
  return false;
}

bool read_arguments(int argc, char* argv[], std::span<const OptionEntry> list, Arguments* args,
                    Refusal* why) {
  const Table t = table_of(list);
  opterr = 0;
  optind = 0;  // starts glibc's getopt afresh, for every list
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    const int code = getopt_long(argc, argv, t.letters.c_str(), t.longs.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      args->operands.push_back(optarg);
      continue;
    }
    const char* element = argv[at];
    const int matched = code == '?' || code == ':' ? optopt : code;
    // An unknown or ambiguous long option, or an unknown letter.
    if (matched == 0) return refuse(why, "unknown option", element);
    const OptionEntry* entry = entry_of(list, matched);
    if (entry == nullptr)
      return refuse(why, "unknown option", ("-" + std::string(1, static_cast<char>(matched))).c_str());
    const std::string typed = typed_name(element, entry->letter);
    // getopt_long takes any unambiguous abbreviation; the tools take an option by its whole name
    // only, so that a name added later never changes what an old command line means.
    if (typed.size() > 2 && typed != "--" + std::string(entry->name))
      return refuse(why, "unknown option", element);
    // A long option that takes nothing, given a value.
    if (code == '?') return refuse(why, typed + " takes no value, not", element);
    // answer_if_asked answers these before any parse, as the only argument.
    if (matched < kFirstCode && matched >= kAloneCode)
      return refuse(why, typed + " is asked alone, with no other argument");
    const auto place = static_cast<std::size_t>(entry - list.data());
    args->options.push_back(Given{place, typed, code == ':' ? nullptr : optarg});
  }
  for (int i = optind; i < argc; ++i) args->operands.push_back(argv[i]);
  return true;
}

bool refuse_value(const Given& g, const char* takes, Refusal* why) {
  std::string text = g.typed + " takes " + takes;
  if (g.value == nullptr) return refuse(why, text);
  return refuse(why, text + ", not", g.value);
}

bool read_whole(const Given& g, long long least, long long most, const char* takes, long long* n,
                Refusal* why) {
  unsigned long long v = 0;
  if (g.value == nullptr || !parse_whole(g.value, static_cast<unsigned long long>(most), &v) ||
      static_cast<long long>(v) < least)
    return refuse_value(g, takes, why);
  *n = static_cast<long long>(v);
  return true;
}

bool read_encoding(const Given& g, Encoding* e, Refusal* why) {
  const std::string_view v = g.value == nullptr ? "" : g.value;
  if (v == "text") {
    *e = Encoding::kText;
  } else if (v == "base64") {
    *e = Encoding::kBase64;
  } else if (v == "both") {
    *e = Encoding::kBoth;
  } else {
    return refuse_value(g, "text, base64 or both", why);
  }
  return true;
}

bool read_object_option(const Given& g, bool is_key, ObjectName* o, Refusal* why) {
  if (o->by_id || o->by_key)
    return refuse(why, "--id and --key name the object once; not again by", g.typed.c_str());
  if (!is_key) {
    long long n = 0;
    if (!read_whole(g, 0, INT_MAX, "a whole number", &n, why)) return false;
    o->by_id = true;
    o->id = static_cast<int>(n);
    return true;
  }
  if (g.value == nullptr || !parse_key(g.value, &o->key))
    return refuse_value(g, "a hexadecimal number (as ipcs shows it)", why);
  // Under IPC_PRIVATE every msgget and shmget makes a new object: a tool that only looks makes none.
  if (o->key == IPC_PRIVATE)
    return refuse(why, "key 0 is IPC_PRIVATE, which names no object (a private one is named by --id), not",
                  g.value);
  o->by_key = true;
  return true;
}

bool read_object(const std::vector<const char*>& operands, bool required, ObjectName* o, Refusal* why) {
  const bool by_option = o->by_id || o->by_key;
  if (operands.empty()) {
    if (!required && !by_option) return true;
    return refuse(why, "say which object: q (a queue) or m (the segment), and how it is named");
  }
  if (!kind_of_letter(operands[0], &o->kind))
    return refuse(why, "the first argument must be q (a queue) or m (a segment), not", operands[0]);
  o->named = true;
  const std::size_t left = operands.size();
  if (by_option && left > 1) return refuse(why, "too many arguments, from", operands[1]);
  if (by_option || (left == 1 && !required)) return true;
  if (left < 3) return refuse(why, "too few arguments after", operands[0]);
  if (left > 3) return refuse(why, "too many arguments, from", operands[3]);
  if (std::strlen(operands[2]) != 1)
    return refuse(why, "the project id must be one character, not", operands[2]);
  o->path = operands[1];
  o->project = operands[2][0];
  return true;
}

std::string refusal_line(const Refusal& why) {
  std::string line = why.why;
  if (!why.has_typed) return line;
  char shown[256];
  return line + " '" + shown_name(shown, why.typed.c_str()) + "'";
}

int say_refusal(const Refusal& why, const char* usage) {
  std::fprintf(stderr, "%s: %s\n", program_name(), refusal_line(why).c_str());
  return usage_error(usage);
}

int print_option_list(std::span<const OptionEntry> list) {
  for (const std::span<const OptionEntry> l : {list, std::span<const OptionEntry>(kAskedAlone)}) {
    for (const OptionEntry& o : l) {
      if (o.name.empty()) continue;
      std::printf("--%.*s\n", static_cast<int>(o.name.size()), o.name.data());
      if (o.letter != 0) std::printf("-%c\n", o.letter);
    }
  }
  return finish();
}
