// Tests of the tools' one command-line grammar: each tool's arguments read in-process, from one
// table of what was typed and what it means or why it is refused; then a few rows run on the
// real binaries; then bash completion against each tool's own list.
#include <sys/ipc.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/defaults.h"
#include "common/grammar.h"
#include "common/objects.h"
#include "grammar_watch.h"
#include "harness.h"
#include "tools/peek_options.h"

using namespace harness;

using namespace grammar_test;

namespace {

std::string peek_words(const PeekOptions& o) {
  std::ostringstream s;
  if (o.json) s << " json";
  if (o.verbose) s << " verbose";
  if (o.head != kWhole) s << " head=" << o.head;
  if (o.reader != Reader::kEither) s << (o.reader == Reader::kCopy ? " copy" : " walk");
  if (o.encoding != Encoding::kText) s << " encoding=" << encoding_name(o.encoding);
  const ObjectName& n = o.object;
  s << object_words(n.named, n.kind, n.path, n.project, n.by_id, n.id, n.by_key, n.key);
  return s.str();
}

struct Row {
  bool peek;  // ipc_peek's grammar, else ipc_watch's
  std::vector<std::string> args;
  std::string said;  // the fields set, as words, or the refusal's line
};

// What the tool's parser makes of `args`: its fields as words, or "refused: " and its line.
std::string parsed(const Row& row) {
  std::vector<std::string> words = row.args;
  words.insert(words.begin(), row.peek ? "ipc_peek" : "ipc_watch");
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  Refusal why;
  if (row.peek) {
    PeekOptions o;
    if (!read_peek_options(argc, argv.data(), &o, &why)) return "refused: " + refusal_line(why);
    return peek_words(o);
  }
  return watch_parsed(argc, argv.data());
}

constexpr bool kPeek = true;
constexpr bool kWatch = false;

const Row kRows[] = {
    // Options anywhere among the arguments, before, between and after the object's.
    {kPeek, {"q", "q", "A", "-n", "2"}, " head=2 q path=q project=A"},
    {kPeek, {"q", "-n", "2", "q", "A", "--json"}, " json head=2 q path=q project=A"},
    {kPeek, {"--json", "m", "--id", "7"}, " json m id=7"},
    {kPeek, {"q", "--key", "41000001", "--walk"}, " walk q key=41000001"},
    {kWatch, {"m", "--for", "1"}, " for=1 m"},
    {kWatch, {"q", "chat", "A", "--count", "3", "--json"}, " json count=3 path=chat project=A"},
    {kWatch, {"q", "--id", "0", "--errors"}, " errors id=0"},
    // A value after '=' or as the next argument; a value may begin with a dash.
    {kPeek, {"--head=3", "q", "q", "A"}, " head=3 q path=q project=A"},
    {kPeek, {"-n3", "q", "q", "A"}, " head=3 q path=q project=A"},
    {kWatch, {"--count=3", "--bytes=all", "--program=x=y"}, " program=x=y bytes=all count=3"},
    {kWatch, {"--program", "-v"}, " program=-v"},
    {kWatch, {"--buffer", "4", "--type=9", "--pid", "12", "--ns-of=1"}, " ns-of=1 type=9 pid=12 buffer=4096"},
    // -- ends the options: what follows is an operand, whatever it looks like.
    {kPeek, {"q", "--", "--id", "A"}, " q path=--id project=A"},
    {kPeek, {"--", "q", "-n", "A", "--json"}, "refused: too many arguments, from '--json'"},
    {kWatch, {"--json", "--", "m", "-v", "-"}, " json m path=-v project=-"},
    // Every flag, and the two options both tools gained.
    {kWatch,
     {"--all-namespaces", "--quiet-polls", "--standing", "--blocked", "--detach-bytes", "--32-bit", "--exact",
      "-v"},
     " all-namespaces quiet-polls standing blocked detach 32-bit exact verbose"},
    {kWatch, {"--summary", "--verbose", "--encoding", "both"}, " summary verbose encoding=both"},
    {kPeek,
     {"--copy", "-v", "--encoding=base64", "q", "q", "A"},
     " verbose copy encoding=base64 q path=q project=A"},
    {kPeek,
     {"--encoding", "hex", "q", "q", "A"},
     "refused: --encoding takes text, base64 or both, not 'hex'"},
    {kWatch, {"--encoding"}, "refused: --encoding takes text, base64 or both"},
    // Unknown options, named as typed; no abbreviation of a long one.
    {kWatch, {"m", "--fo", "1"}, "refused: unknown option '--fo'"},
    {kWatch, {"--bogus=1"}, "refused: unknown option '--bogus=1'"},
    {kPeek, {"q", "q", "A", "-x"}, "refused: unknown option '-x'"},
    {kPeek, {"--he", "2", "q", "q", "A"}, "refused: unknown option '--he'"},
    {kWatch, {"--json=yes"}, "refused: --json takes no value, not '--json=yes'"},
    {kWatch, {"--help", "q"}, "refused: --help is asked alone, with no other argument"},
    {kPeek, {"--hel", "q"}, "refused: unknown option '--hel'"},
    {kPeek, {"--js=1"}, "refused: unknown option '--js=1'"},
    {kWatch, {"--version=1"}, "refused: --version takes no value, not '--version=1'"},
    {kPeek, {"-vx"}, "refused: unknown option '-x'"},
    {kPeek, {"-\xff", "q"}, "refused: unknown option '-\\xff'"},
    // Values refused, by the option as it was typed.
    {kWatch, {"q", "--count", "x"}, "refused: --count takes a positive whole number, not 'x'"},
    {kWatch, {"--count=0"}, "refused: --count takes a positive whole number, not '0'"},
    {kWatch, {"--count"}, "refused: --count takes a positive whole number"},
    {kWatch,
     {"--buffer=12"},
     "refused: --buffer takes KiB, a power of two from 4 to 262144 (256 MiB), not '12'"},
    {kWatch,
     {"--for", "1e3"},
     "refused: --for takes seconds in decimal digits, a point and a fraction at most, not '1e3'"},
    {kWatch, {"--program"}, "refused: --program takes a name"},
    {kPeek, {"q", "q", "A", "--head", "-1"}, "refused: --head takes a whole number, not '-1'"},
    {kPeek, {"q", "q", "A", "-n"}, "refused: say how many messages to show after '-n'"},
    {kPeek,
     {"--copy", "--walk", "q", "q", "A"},
     "refused: --copy and --walk name two ways to read one queue; choose one, not '--walk'"},
    // The object, read alike by both.
    {kWatch, {}, ""},
    {kWatch, {"m"}, " m"},
    {kPeek, {}, "refused: say which object: q (a queue) or m (the segment), and how it is named"},
    {kPeek, {"q"}, "refused: too few arguments after 'q'"},
    {kWatch, {"q", "chat"}, "refused: too few arguments after 'q'"},
    {kWatch, {"x"}, "refused: the first argument must be q (a queue) or m (a segment), not 'x'"},
    {kPeek, {"q", "q", "A", "B"}, "refused: too many arguments, from 'B'"},
    {kWatch, {"q", "q", "AB"}, "refused: the project id must be one character, not 'AB'"},
    {kPeek, {"q", "--id", "1", "q"}, "refused: too many arguments, from 'q'"},
    {kWatch, {"--id", "1"}, "refused: say which object: q (a queue) or m (the segment), and how it is named"},
    {kPeek,
     {"q", "--id", "1", "--key", "2"},
     "refused: --id and --key name the object once; not again by '--key'"},
    {kWatch, {"q", "--id", "2147483648"}, "refused: --id takes a whole number, not '2147483648'"},
    {kWatch,
     {"q", "--key", "0"},
     "refused: key 0 is IPC_PRIVATE, which names no object (a private one is named by --id), not '0'"},
    {kPeek,
     {"q", "--key", "\x1b[2J"},
     "refused: --key takes a hexadecimal number (as ipcs shows it), not '\\x1b[2J'"},
    // What only a queue has.
    {kPeek,
     {"m", "q", "A", "-n", "1"},
     "refused: a segment holds no messages to count; -n is for a queue, not 'm'"},
    {kPeek,
     {"m", "--id", "1", "--walk"},
     "refused: a segment holds no messages to read; --copy and --walk are for a queue, not 'm'"},
    {kWatch, {"--summary", "m"}, "refused: --summary is of queues; a segment passes no messages"},
    {kWatch,
     {"--all-namespaces", "--ns-of", "1"},
     "refused: --all-namespaces and --ns-of exclude each other"},
};

TEST(Grammar, ReadsEachToolsArgumentsAsTheTableSays) {
  for (const Row& row : kRows) {
    std::string typed;
    for (const std::string& a : row.args) typed += " '" + a + "'";
    EXPECT_EQ(parsed(row), row.said) << (row.peek ? "ipc_peek" : "ipc_watch") << typed;
  }
}

// The parser says what is wrong and leaves the ending to the tool: a usage error's status, and a
// key file that gives no key is the failure status, said, with the run going on.
TEST(Grammar, ReturnsTheStatusInsteadOfExiting) {
  std::string words[] = {"ipc_watch", "q", "no-such-key-file", "A"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(watch_status(4, argv), 1);
  EXPECT_EQ(watch_status(2, argv), -1);
  EXPECT_EQ(watch_status(3, argv), 2);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, testing::HasSubstr(": key file no-such-key-file: No such file or directory"));
  EXPECT_THAT(said, testing::HasSubstr(": too few arguments after 'q'\nusage: ipc_watch "));
}

// Each tool's --help names every option of its list, in its list's order.
TEST(Grammar, HelpListsEveryOptionOfTheList) {
  const std::pair<const char*, std::span<const OptionEntry>> tools[] = {{watch_usage(), watch_options()},
                                                                        {kPeekUsage, peek_option_list()}};
  for (const auto& [usage, list] : tools) {
    const std::string help = usage;
    std::size_t at = help.find("\n  -");
    for (const OptionEntry& o : list) {
      if (o.name.empty()) continue;
      const std::string line = o.letter != 0 ? std::string("\n  -") + o.letter + ", --" + std::string(o.name)
                                             : "\n  --" + std::string(o.name);
      const std::size_t found = help.find(line, at);
      EXPECT_NE(found, std::string::npos) << line.substr(1) << " in:\n" << help;
      if (found != std::string::npos) at = found + 1;
    }
  }
}

class GrammarRun : public ProgramTest {};

// The real binaries take options after the object, a value after '=', and -- ending options,
// and name an unknown option as it was typed.
TEST_F(GrammarRun, TheToolsTakeOptionsAnywhereAndSayWhatIsWrong) {
  const int qid = open_queue(dir_.chat_key());
  send(qid, 10, padded("one\n", 100));
  send(qid, 10, padded("two\n", 100));
  const Result first = run(command("ipc_peek", {"-n", "1", "q", "chat", "A"}));
  ASSERT_EQ(first.status, 0) << first.description;
  ASSERT_THAT(first.out, testing::HasSubstr("\"one\\n\"")) << first.description;
  ASSERT_THAT(first.out, testing::Not(testing::HasSubstr("\"two\\n\""))) << first.description;
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;  // exactly, where the status is 0
    std::string err;  // its start
  };
  const Case cases[] = {
      {"ipc_peek", {"q", "chat", "A", "-n", "1"}, 0, first.out, ""},
      {"ipc_peek", {"q", "chat", "--head=1", "A"}, 0, first.out, ""},
      {"ipc_peek", {"q", "--", "--id", "A"}, 1, "", "ipc_peek: key file --id: No such file or directory"},
      {"ipc_peek",
       {"q", "chat", "A", "--bogus"},
       2,
       "",
       "ipc_peek: unknown option '--bogus'\nusage: ipc_peek "},
#ifdef IPCTALK_HAVE_WATCH
      {"ipc_watch",
       {"m", "--for", "x"},
       2,
       "",
       "ipc_watch: --for takes seconds in decimal digits, a point and a fraction at most, not 'x'\nusage: "},
      {"ipc_watch", {"m", "--fo", "1"}, 2, "", "ipc_watch: unknown option '--fo'\nusage: ipc_watch "},
      {"ipc_watch", {"q", "--count=x"}, 2, "", "ipc_watch: --count takes a positive whole number, not 'x'\n"},
#endif
  };
  for (const Case& c : cases) {
    const Result r = run(command(c.program, c.args));
    EXPECT_EQ(r.status, c.status) << r.description;
    EXPECT_EQ(r.out, c.out) << r.description;
    EXPECT_THAT(r.err, testing::StartsWith(c.err)) << r.description;
  }
  EXPECT_EQ(queue_length(qid), 2u) << "a peek takes nothing";
}

// The words bash completion offers for `words` typed after ipctalk, sorted, one a line: the
// completion file sourced as bash-completion sources it, with an ipctalk that runs this build's
// commands.
std::string completed(const Workspace& dir, const std::vector<std::string>& words) {
  const std::string ipctalk = dir.write("ipctalk", "#!/bin/bash\nexec " + bin("") + "/\"$1\" \"${@:2}\"\n");
  chmod(ipctalk.c_str(), 0755);
  const std::string script =
      ". \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _ipctalk; "
      "[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
  const std::string file = std::string(IPCTALK_SOURCE_DIR) + "/frontend/ipctalk-completion.bash";
  std::vector<std::string> args = {"-c", script, "_", file, ipctalk};
  args.insert(args.end(), words.begin(), words.end());
  const Result r = run(command_in(dir.path(), "/bin/bash", args));
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  return r.out;
}

std::string sorted_lines(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  std::string lines;
  for (const std::string& w : words) lines += w + "\n";
  return lines;
}

// Completion offers each command's options, exactly: the tools' from their own lists, which
// is where their parsers and --help come from, and --help and --version for every command.
TEST_F(GrammarRun, CompletionOffersExactlyEachCommandsOptions) {
  for (const std::string& name : every_command()) {
    std::vector<std::string> expected = {"--help", "--version"};
    std::span<const OptionEntry> list;
    if (name == "ipc_peek") list = peek_option_list();
    if (name == "ipc_watch") list = watch_options();
    for (const OptionEntry& o : list) {
      if (o.name.empty()) continue;
      expected.push_back("--" + std::string(o.name));
      if (o.letter != 0) expected.push_back(std::string("-") + o.letter);
    }
    EXPECT_EQ(completed(dir_, {name, "-"}), sorted_lines(expected)) << name;
    // After --, or after the first argument of a command that takes --help alone, no option.
    EXPECT_EQ(completed(dir_, {name, "--", "-"}), "") << name;
    if (list.empty()) {
      EXPECT_EQ(completed(dir_, {name, "x", "-"}), "") << name;
    }
  }
  EXPECT_EQ(completed(dir_, {"ipc_watch", "--encoding", ""}), "base64\nboth\ntext\n");
}

// Each kind with a letter is named by it, alike by both tools; a kind with none (a semaphore
// set, "s" to ipcs) is refused by both, and by ipc_tidy, as any other word is.
TEST_F(GrammarRun, TheToolsTakeEachKindByItsLetterAndNoOther) {
  for (const ObjectKind kind : kObjectKinds) {
    const KindWords words = words_of(kind);
    if (words.letter == nullptr) {
      const std::string letter = std::string(words.ipcs_flag).substr(1);
      const std::string said =
          "refused: the first argument must be q (a queue) or m (a segment), not '" + letter + "'";
      EXPECT_EQ(parsed({kPeek, {letter, "q", "A"}, ""}), said) << words.noun;
      EXPECT_EQ(parsed({kWatch, {letter, "--id", "1"}, ""}), said) << words.noun;
      const Result tidy = run(command("ipc_tidy", {letter, "q", "A"}));
      EXPECT_EQ(tidy.status, 2) << tidy.description;
      EXPECT_THAT(tidy.err, testing::StartsWith("usage: ipc_tidy ")) << tidy.description;
      continue;
    }
    EXPECT_EQ(parsed({kPeek, {words.letter, "--id", "1"}, ""}), std::string(" ") + words.letter + " id=1");
    // The watch follows queues unless told: only another kind shows in its words.
    EXPECT_EQ(parsed({kWatch, {words.letter, "--id", "1"}, ""}),
              std::string(kind == ObjectKind::kQueue ? "" : std::string(" ") + words.letter) + " id=1");
  }
}

// The watch's help says the defaults it uses, each written from its one number.
TEST(Grammar, HelpSaysTheWatchsDefaults) {
  const std::string help = watch_usage();
  const auto help_of = [&](const std::string& option) {
    const std::size_t at = help.find("\n  --" + option + " ");
    if (at == std::string::npos) return std::string();
    return help.substr(at + 1, help.find('\n', at + 1) - at - 1);
  };
  EXPECT_THAT(help_of("bytes"),
              testing::EndsWith(" of each text (" + std::to_string(kDefaultShownBytes) + ")"));
  EXPECT_THAT(help_of("buffer"), testing::EndsWith(" (" + std::to_string(kDefaultRingBytes / 1024) + ")"));
}

}  // namespace
