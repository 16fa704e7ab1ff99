// What all eight programs do alike: output that cannot be written fails them, so does input
// that cannot be read, and so does a missing key file or an object they may not open. One
// table of the programs drives every case; what every command does alike (help and version)
// runs over the build's lists of commands.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/number.h"
#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Leaves the workspace so that the program has something to print and then ends by itself.
using Prepare = void (*)(const Workspace&);

void reply_to_talker1(const Workspace& w) { send(open_queue(w.chat_key()), 1, padded("reply\n", 100)); }
void reply_to_talker2(const Workspace& w) { send(open_queue(w.q_key()), 2, padded("reply\n", 100)); }
void reply_to_talker3(const Workspace& w) { send(open_queue(w.q_key()), 10, padded("reply\n", 100)); }
// A full desk queue, so that poster's line is refused and reported.
void fill_desk_queue(const Workspace& w) {
  const int qid = open_queue(w.desk_key());
  set_queue_bytes(qid, 1024);
  send(qid, 7, std::string(1024, 'x'));
}
void write_segment(const Workspace& w) { make_segment(w.segment_key(), 1024, "the text"); }
void nothing(const Workspace&) {}

struct Program {
  const char* name = nullptr;
  std::vector<std::string> args = {};
  Prepare prepare = nullptr;
  bool reads_input = false;          // reads standard input (fdreader does when named descriptor 0)
  const char* output_on_error = "";  // what standard output holds after a failed read of its input
  // What it prints for the line "some input\n" once prepared; nullptr: it does not read line
  // after line until its input ends.
  const char* output_for_line = nullptr;
  const char* key_file = nullptr;  // nullptr: it uses no key file that can be missing
  // What it says of an object under its key that it may not open; nullptr: it opens none.
  std::string (*refusal)(const Workspace&) = nullptr;
  key_t (Workspace::*removed)() const = nullptr;  // the queue it removes when its input ends, if any
};

// "queue of PATH, 'ID' (key 0x...)", as every program names the object it was refused.
std::string refusal(const char* kind, const char* path, char id, key_t key) {
  char s[100];
  std::snprintf(s, sizeof s, "%s of %s, '%c' (key %s): Permission denied\n", kind, path, id,
                key_text(key).text);
  return s;
}
std::string chat_refusal(const Workspace& w) { return refusal("queue", "chat", 'A', w.chat_key()); }
std::string q_refusal(const Workspace& w) { return refusal("queue", "q", 'A', w.q_key()); }
std::string desk_refusal(const Workspace& w) { return refusal("queue", ".", 'M', w.desk_key()); }
std::string segment_refusal(const Workspace& w) {
  return refusal("segment", "shmfile", 'S', w.segment_key());
}
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const Program kPrograms[] = {
    {.name = "talker1",
     .prepare = reply_to_talker1,
     .reads_input = true,
     .output_on_error = "",
     .output_for_line = "reply\n",
     .key_file = "chat",
     .refusal = chat_refusal,
     .removed = &Workspace::chat_key},
    {.name = "talker2",
     .prepare = reply_to_talker2,
     .reads_input = true,
     .output_on_error = "",
     .output_for_line = "reply\n",
     .key_file = "q",
     .refusal = q_refusal},
    {.name = "talker3",
     .prepare = reply_to_talker3,
     .reads_input = true,
     .output_on_error = "",
     .output_for_line = "reply\n",
     .key_file = "q",
     .refusal = q_refusal},
    {.name = "poster",
     .prepare = fill_desk_queue,
     .reads_input = true,
     .output_on_error = "",
     .output_for_line = "client: msg send\n",
     .refusal = desk_refusal},
    {.name = "segreader", .prepare = write_segment, .key_file = "shmfile", .refusal = segment_refusal},
    {.name = "fdreader",
     .args = {"0"},
     .prepare = nothing,
     .reads_input = true,
     .output_on_error = "this is from p2\nbuffer: "},
    {.name = "greeter", .prepare = nothing},
    {.name = "chunkecho",
     .prepare = nothing,
     .reads_input = true,
     .output_on_error = "",
     .output_for_line = "(chunkecho) - some input\n\n"},
};

// The programs of the table for which `has` holds.
template <class Has>
std::vector<Program> programs_that(Has has) {
  std::vector<Program> v;
  for (const Program& p : kPrograms) {
    if (has(p)) v.push_back(p);
  }
  return v;
}

class Every : public ProgramTest, public ::testing::WithParamInterface<Program> {
 protected:
  const Program& program() const { return GetParam(); }
  Command command_for() const { return command(program().name, program().args); }
};
class EveryReader : public Every {};
class EveryKeyed : public Every {
 protected:
  // Runs `cmd` with a line waiting in its input, which stays open, and expects it to end at once
  // on its key file with "key file NAME: `why`", having read nothing: a client that went on to
  // read would wait, not end, and one that read before it looked at its key file would leave
  // the line taken.
  void expect_refused_key_file(Command cmd, const std::string& why) {
    const std::string line = "a line that must not be sent\n";
    cmd.preloaded_input = line;
    Process p(cmd);
    ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
    EXPECT_EQ(p.out(), "") << p.describe();
    EXPECT_EQ(p.err(), std::string(program().name) + ": key file " + program().key_file + ": " + why + "\n")
        << p.describe();
    EXPECT_EQ(p.status(), 1) << p.describe();
    if (program().reads_input) {
      EXPECT_EQ(p.unread_input(), line.size()) << "the line is still unread";
    }
  }
};
class EveryOpener : public Every {};
class EveryLineReader : public Every {};

INSTANTIATE_TEST_SUITE_P(Program, Every, ::testing::ValuesIn(kPrograms), CaseName());
INSTANTIATE_TEST_SUITE_P(Program, EveryReader,
                         ::testing::ValuesIn(programs_that([](const Program& p) { return p.reads_input; })),
                         CaseName());
INSTANTIATE_TEST_SUITE_P(Program, EveryKeyed, ::testing::ValuesIn(programs_that([](const Program& p) {
                           return p.key_file != nullptr;
                         })),
                         CaseName());
INSTANTIATE_TEST_SUITE_P(Program, EveryLineReader, ::testing::ValuesIn(programs_that([](const Program& p) {
                           return p.output_for_line != nullptr;
                         })),
                         CaseName());
INSTANTIATE_TEST_SUITE_P(Program, EveryOpener, ::testing::ValuesIn(programs_that([](const Program& p) {
                           return p.refusal != nullptr;
                         })),
                         CaseName());

TEST_P(Every, FailsWhenItsOutputCannotBeWritten) {
  ASSERT_NO_FATAL_FAILURE(program().prepare(dir_));
  Command cmd = command_for();
  cmd.output_path = "/dev/full";
  // More input than the one prepared reply, and more than a buffer of it, on a pipe that stays
  // open: a program that carried on after its failed flush would wait for a second reply, or
  // read on, and take more than its first buffer.
  std::string input = "some input\nmore input\nand more\n";
  while (input.size() < std::size_t{3} * 4096) input += "further input\n";
  cmd.preloaded_input = input;
  Process p(cmd);
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.err(),
            std::string(program().name) + ": write error on standard output: No space left on device\n")
      << p.describe();
  EXPECT_EQ(p.status(), 1) << p.describe();
  if (program().reads_input) {
    EXPECT_GT(p.unread_input(), 0u) << "it read on after its output failed";
  }
}

// Every command the build makes, programs, stand-ins and tools, from the build's own lists.
class EveryCommand : public ProgramTest, public ::testing::WithParamInterface<std::string> {};
INSTANTIATE_TEST_SUITE_P(Command, EveryCommand, ::testing::ValuesIn(every_command()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Asking for help or the version changes nothing: no queue is made, the segment keeps its text,
// and the input stays unread, whatever the command does otherwise.
TEST_P(EveryCommand, PrintsHelpAndVersionTouchingNothing) {
  ASSERT_EQ(run(command("seg_writer", {"the writer's text"})).status, 0);
  for (const char* asked : {"--help", "--version"}) {
    Command cmd = command(GetParam(), {asked});
    const std::string line = "a line that must stay unread\n";
    cmd.preloaded_input = line;
    Process p(cmd);
    ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
    EXPECT_EQ(p.status(), 0) << p.describe();
    EXPECT_EQ(p.err(), "") << p.describe();
    if (std::string_view(asked) == "--help") {
      EXPECT_THAT(p.out(), StartsWith("usage: " + GetParam())) << p.describe();
    } else {
      EXPECT_EQ(p.out(), GetParam() + " (ipctalk) " IPCTALK_VERSION "\n") << p.describe();
    }
    EXPECT_EQ(p.unread_input(), line.size()) << asked << " read the input";
    for (const key_t key : {dir_.chat_key(), dir_.q_key(), dir_.desk_key()})
      EXPECT_FALSE(queue_exists(key)) << asked << " made a queue";
  }
  const Result read = run(command("segreader"));
  EXPECT_EQ(read.out, "Data read from memory: the writer's text\n") << "the segment was touched";
}

// The "Machine:" line of an ELF file's header.
std::string machine_of(const std::string& path) {
  const Result r = run(command_in("/", "/usr/bin/readelf", {"--file-header", path}));
  const std::size_t at = r.out.find("Machine:");
  if (r.status != 0 || at == std::string::npos) return "(no machine: " + r.description + ")";
  const std::size_t from = r.out.find_first_not_of(' ', at + 8);
  return r.out.substr(from, r.out.find('\n', from) - from);
}

// The suite runs the programs of the machine it is meant to check: this build's own, or those
// of a cross build named for a run under emulation (with the machine they must be for).
TEST_P(Every, IsBuiltForTheMachineUnderTest) {
  const char* wanted = std::getenv("IPCTALK_PROGRAMS_MACHINE");
  const std::string machine = wanted != nullptr ? wanted : machine_of("/proc/self/exe");
  EXPECT_EQ(machine_of(bin(program().name)), machine);
}

#ifndef IPCTALK_SANITIZE
// The programs print through C stdio and use nothing of the C++ run time: loading it would
// cost every start-up. The ELF's own list of needed libraries holds for any target.
TEST_P(Every, NeedsNoCxxRuntime) {
  const Result r = run(command("/usr/bin/readelf", {"--dynamic", bin(program().name)}));
  ASSERT_EQ(r.status, 0) << r.description;
  EXPECT_THAT(r.out, HasSubstr("(NEEDED)")) << r.description;
  EXPECT_THAT(r.out, HasSubstr("[libc.so.6]")) << r.description;
  EXPECT_THAT(r.out, Not(HasSubstr("libstdc++"))) << r.description;
  EXPECT_THAT(r.out, Not(HasSubstr("libgcc_s"))) << r.description;
}
#endif

TEST_P(EveryReader, FailsWhenItsInputCannotBeRead) {
  ASSERT_NO_FATAL_FAILURE(program().prepare(dir_));
  Command cmd = command_for();
  cmd.input = Input::kFile;
  cmd.input_path = dir_.path();  // a directory opens, but reading it fails
  const Result r = run(cmd);
  EXPECT_EQ(r.out, program().output_on_error) << r.description;
  EXPECT_EQ(r.err, std::string(program().name) + ": read: Is a directory\n") << r.description;
  EXPECT_EQ(r.status, 1) << r.description;
}

// A read of the input that fails after a line came ends the loop like the end of input: what the
// line brought is out, the program says why it stopped and fails, and talker1 still removes its
// queue. A non-blocking pipe holding one line, whose writer stays open, fails the next read.
TEST_P(EveryLineReader, StopsAtAReadErrorAfterGoodInput) {
  ASSERT_NO_FATAL_FAILURE(program().prepare(dir_));
  Command cmd = command_for();
  cmd.nonblocking_input = true;
  cmd.preloaded_input = "some input\n";
  Process p(cmd);
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), program().output_for_line) << p.describe();
  EXPECT_EQ(p.err(), std::string(program().name) + ": read: Resource temporarily unavailable\n")
      << p.describe();
  EXPECT_EQ(p.status(), 1) << p.describe();
  if (program().removed != nullptr) {
    EXPECT_FALSE(queue_exists((dir_.*program().removed)())) << "the queue goes at a read error too";
  }
}

TEST_P(EveryKeyed, FailsWithoutItsKeyFileBeforeReadingInput) {
  // The failure key is looked at only if no stranger's queue stood there before.
  const bool failure_key_free = msgget(static_cast<key_t>(-1), 0) == -1 && errno == ENOENT;
  TempDir empty;
  Command cmd = command_for();
  cmd.cwd = empty.path();
  expect_refused_key_file(
      cmd, "No such file or directory (looked in " + empty.path() + "; an empty file of that name will do)");
  if (failure_key_free) {
    EXPECT_EQ(msgget(static_cast<key_t>(-1), 0), -1) << "no queue may stand under the failure key";
  }
}

// A key file that exists as a name but cannot give a key ends the program too: a failed key
// must never stand in for a real one, where all who fail would meet. A link that loops:
TEST_P(EveryKeyed, FailsOnAKeyFileThatCannotGiveAKey) {
  TempDir looped;
  ASSERT_EQ(symlink(program().key_file, looped.file(program().key_file).c_str()), 0) << std::strerror(errno);
  Command cmd = command_for();
  cmd.cwd = looped.path();
  expect_refused_key_file(cmd, "Too many levels of symbolic links");
}

// And a working folder the program may not search: the key file is there, but cannot be looked
// at. Only root can hand a user a working folder that user may not search.
TEST_P(EveryKeyed, FailsOnAKeyFileInAFolderItMayNotSearch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir closed;
  std::ofstream(closed.file(program().key_file)) << "";
  ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
  Command cmd = command_for();
  cmd.cwd = closed.path();
  cmd.uid = kNobody;
  expect_refused_key_file(cmd, "Permission denied");
}

TEST_P(EveryOpener, FailsOnAnObjectItMayNotOpenBeforeReadingInput) {
  // An object of one's own with mode 0 refuses its owner; root passes every mode, so as root the
  // program runs as another user against root's 0600 objects.
  const bool root = geteuid() == 0;
  const int mode = root ? 0600 : 0;
  for (const key_t key : {dir_.chat_key(), dir_.q_key(), dir_.desk_key()}) open_queue(key, mode);
  make_segment(dir_.segment_key(), 1024, "", mode);
  Command cmd = command_for();
  if (root) {
    dir_.open_to_all();
    cmd.uid = kNobody;
  }
  // The line is in the pipe before the program starts; standard input stays open.
  const std::string line = "line\n";
  cmd.preloaded_input = line;
  Process p(cmd);
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(), "") << p.describe();
  EXPECT_EQ(p.err(), std::string(program().name) + ": " + program().refusal(dir_)) << p.describe();
  EXPECT_EQ(p.status(), 1) << p.describe();
  if (program().reads_input) {
    EXPECT_EQ(p.unread_input(), line.size()) << "the program read its input before it opened its object";
  }
}

}  // namespace

namespace {

// ---- What reaches a terminal of a text that any local user may have put on a queue ----

// Clears the screen, retitles the window, writes the clipboard, a C1 CSI, a byte that is no
// UTF-8, DEL and a carriage return that would overwrite the line, a right-to-left override and
// a left-to-right isolate that would reorder what follows; then letters, one of them UTF-8, a
// tab and the newline, which a terminal shows as they are.
constexpr std::string_view kHostile =
    "\x1b[2J\x1b]0;owned\x07\x1b]52;c;aGk=\x07\xc2\x9b"
    "1m\xff\x7f\r\xe2\x80\xae\xe2\x81\xa6ok caf\xc3\xa9\tend\n";
constexpr std::string_view kHostileShown =
    "\\x1b[2J\\x1b]0;owned\\x07\\x1b]52;c;aGk="
    "\\x07\\xc2\\x9b1m\\xff\\x7f\\x0d\\xe2\\x80\\xae\\xe2\\x81\\xa6ok "
    "caf\xc3\xa9\tend\n";

struct Receiver {
  const char* name;
  void (*deliver)(const Workspace&, std::string_view text);
  const char* before;  // what the program prints before the text
};
void PrintTo(const Receiver& r, std::ostream* os) { *os << r.name; }

void to_talker1(const Workspace& w, std::string_view t) { send(open_queue(w.chat_key()), 1, padded(t, 100)); }
void to_talker2(const Workspace& w, std::string_view t) { send(open_queue(w.q_key()), 2, padded(t, 100)); }
void to_talker3(const Workspace& w, std::string_view t) { send(open_queue(w.q_key()), 10, padded(t, 100)); }
void to_segreader(const Workspace& w, std::string_view t) { make_segment(w.segment_key(), 1024, t); }

const Receiver kReceivers[] = {{"talker1", to_talker1, ""},
                               {"talker2", to_talker2, ""},
                               {"talker3", to_talker3, ""},
                               {"segreader", to_segreader, "Data read from memory: "}};

class EveryReceiver : public ProgramTest, public ::testing::WithParamInterface<Receiver> {};
INSTANTIATE_TEST_SUITE_P(Program, EveryReceiver, ::testing::ValuesIn(kReceivers), CaseName());

TEST_P(EveryReceiver, ShowsNoByteATerminalWouldActOn) {
  const Receiver& r = GetParam();
  ASSERT_NO_FATAL_FAILURE(r.deliver(dir_, kHostile));
  Command cmd = command(r.name);
  cmd.input = Input::kTerminal;
  Process p(cmd);
  p.write("a line\n");
  ASSERT_TRUE(p.wait_for_output("end\n", 15s)) << p.describe();
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  const std::string tail = std::string_view(r.name) == "segreader" ? "\n" : "";
  EXPECT_EQ(p.out(), r.before + std::string(kHostileShown) + tail) << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
}

TEST_P(EveryReceiver, PassesEveryByteOnAPipe) {
  const Receiver& r = GetParam();
  ASSERT_NO_FATAL_FAILURE(r.deliver(dir_, kHostile));
  const Result got = run(command(r.name), "a line\n");
  const std::string tail = std::string_view(r.name) == "segreader" ? "\n" : "";
  EXPECT_EQ(got.out, r.before + std::string(kHostile) + tail) << got.description;
  EXPECT_EQ(got.err, "") << got.description;
  EXPECT_EQ(got.status, 0) << got.description;
}

}  // namespace

namespace {

// ---- What a diagnostic shows of a name that a user or another program chose ----

// A name that retitles the window and clears the screen, breaks the diagnostic's line, holds a
// byte that is no UTF-8 and a right-to-left override: each position a command takes a name in
// (an argument, the working folder that a missing key file's line names) gets it.
const std::string kHostileName = "\x1b]0;owned\x07\x1b[2Jx\nsecond line\xff\xe2\x80\xae";
constexpr const char* kName = "@";  // stands for the hostile name in a row's arguments

struct NamePlace {
  const char* name;  // the command, then what the place is
  const char* command;
  std::vector<std::string> args;
  bool waits = false;   // it says the name and waits for it to become usable: stopped once said
  bool silent = false;  // the place is one it never names: it says nothing at all
};
void PrintTo(const NamePlace& n, std::ostream* os) { *os << n.name; }

// Every command in the hostile folder, with no key file in it (the desk's is the folder itself);
// those that take arguments once for each argument a name can stand in.
const std::vector<NamePlace>& name_places() {
  static const std::vector<NamePlace> r = {
      {"talker1_folder", "talker1", {}},
      {"talker2_folder", "talker2", {}},
      {"talker3_folder", "talker3", {}},
      {"poster_argument", "poster", {kName}, false, true},
      {"segreader_folder", "segreader", {}},
      {"fdreader_descriptor", "fdreader", {kName}},
      {"greeter_argument", "greeter", {kName}, false, true},
      {"chunkecho_argument", "chunkecho", {kName}, false, true},
      {"chat_relay_folder", "chat_relay", {}, true},
      {"desk_server_argument", "desk_server", {kName}},
      {"seg_writer_folder", "seg_writer", {"text"}},
      {"seg_writer_size", "seg_writer", {"text", kName}},
      {"pipe_launcher_reader", "pipe_launcher", {kName, ""}},
      {"pipe_launcher_option", "pipe_launcher", {std::string("-") + kName, ""}},
      {"exec_launcher_program", "exec_launcher", {kName}},
      {"exec_launcher_extra", "exec_launcher", {"true", kName}},
      {"ipc_tidy_folder", "ipc_tidy", {kName}},
      {"ipc_tidy_key_file", "ipc_tidy", {"q", kName, "A"}},
      {"ipc_tidy_kind", "ipc_tidy", {kName, "q", "A"}},
      {"ipc_peek_key_file", "ipc_peek", {"q", kName, "A"}},
      {"ipc_peek_segment_key_file", "ipc_peek", {"m", kName, "S"}},
      {"ipc_peek_id", "ipc_peek", {"q", "q", kName}},
      {"ipc_peek_kind", "ipc_peek", {kName, "q", "A"}},
      {"ipc_peek_count", "ipc_peek", {"-n", kName, "q", "q", "A"}},
      {"ipc_peek_option", "ipc_peek", {std::string("--") + kName, "q", "q", "A"}},
      {"ipc_workdir_name", "ipc_workdir", {std::string("../") + kName}},
      {"ipc_workdir_parent", "ipc_workdir", {std::string(kName) + "/made"}},
      {"ipc_workdir_existing", "ipc_workdir", {"."}},
#ifdef IPCTALK_HAVE_WATCH
      {"ipc_watch_key_file", "ipc_watch", {"q", kName, "A"}},
      {"ipc_watch_id", "ipc_watch", {"q", "q", kName}},
      {"ipc_watch_kind", "ipc_watch", {kName}},
      {"ipc_watch_option", "ipc_watch", {std::string("--") + kName}},
      {"ipc_watch_type", "ipc_watch", {"--type", kName}},
      {"ipc_watch_ns_of", "ipc_watch", {"--ns-of", kName}},
      {"ipc_watch_program", "ipc_watch", {"--program", kName, "--for", "x"}},
#endif
  };
  return r;
}

// The first of `text`'s characters that a terminal would act on or could not show as it is,
// with its offset; "" if none. The line ends of the diagnostics themselves are theirs.
std::string raw_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xe0) == 0xc0 ? 2
                      : (c & 0xf0) == 0xe0 ? 3
                      : (c & 0xf8) == 0xf0 ? 4
                                           : 0;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    bool valid = len != 0 && at + len <= text.size();
    for (std::size_t i = 1; valid && i < len; ++i) {
      const auto b = static_cast<unsigned char>(text[at + i]);
      valid = (b & 0xc0) == 0x80;
      cp = (cp << 6) | (b & 0x3f);
    }
    const bool control = (cp < 0x20 && cp != '\n') || (cp >= 0x7f && cp < 0xa0) || cp == 0x061c ||
                         cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
                         (cp >= 0x2066 && cp <= 0x2069);
    if (!valid || control) {
      char said[64];
      std::snprintf(said, sizeof said, "a raw byte 0x%02x at %zu", c, at);
      return said;
    }
    at += len;
  }
  return "";
}

class EveryNamePlace : public ProgramTest, public ::testing::WithParamInterface<NamePlace> {};
INSTANTIATE_TEST_SUITE_P(Command, EveryNamePlace, ::testing::ValuesIn(name_places()), CaseName());

// Whatever the command says of the name, no byte of it acts on a terminal nor breaks the line:
// every name reaches standard error through the one display routine.
TEST_P(EveryNamePlace, ShowsAHostileNameEscapedInItsErrors) {
  const NamePlace& place = GetParam();
  const std::string folder = dir_.file(kHostileName);
  const time_t began = time(nullptr);
  // The folder is a key file itself (the desk's, and the key file of the tools' rows): made anew,
  // the one it was kept aside so that its inode stays taken, until no object stands under its
  // keys, for a stranger's may, and the commands here would send to it or remove it.
  const auto taken = [&] {
    for (const char id : {'M', 'A', 'S'}) {
      const key_t key = ftok(folder.c_str(), id);
      if (key != -1 && (msgget(key, 0) != -1 || shmget(key, 0, 0) != -1)) return true;
    }
    return false;
  };
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
  for (int aside = 0; taken(); ++aside) {
    ASSERT_LT(aside, 100) << "every folder made had a stranger's object under its keys";
    ASSERT_EQ(rename(folder.c_str(), dir_.file("aside" + std::to_string(aside)).c_str()), 0)
        << std::strerror(errno);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
  }
  std::vector<std::string> args;
  for (const std::string& a : place.args) {
    std::string with = a;
    if (const std::size_t at = with.find(kName); at != std::string::npos) with.replace(at, 1, kHostileName);
    args.push_back(with);
  }
  Command cmd = command_in(folder, place.command, args);
  cmd.env = {"PATH=" + bin("") + ":/usr/bin:/bin"};
  Process p(cmd);
  p.close_stdin();
  if (place.waits) {
    ASSERT_TRUE(p.wait_for_error("\n", 10s * slowdown())) << p.describe();
    p.kill(SIGTERM);
  }
  ASSERT_TRUE(p.wait_exit(10s * slowdown())) << p.describe();
  if (!place.silent) {
    EXPECT_NE(p.err(), "") << "it said nothing of the name\n" << p.describe();
  }
  EXPECT_EQ(raw_control(p.err()), "") << p.describe();
  EXPECT_EQ(p.err().find("x\nsecond line"), std::string::npos) << "the name broke its line\n" << p.describe();
  // poster makes the desk queue of the folder it runs in, the hostile one: the test's to remove.
  // Only one made by this test's user since it began: keys collide, and a stranger may have
  // made one under this key meanwhile.
  if (const key_t desk = ftok(folder.c_str(), 'M'); desk != -1) {
    msqid_ds ds{};
    if (const int qid = msgget(desk, 0); qid != -1 && msgctl(qid, IPC_STAT, &ds) == 0 &&
                                         ds.msg_perm.cuid == geteuid() && ds.msg_ctime >= began)
      msgctl(qid, IPC_RMID, nullptr);
  }
  rmdir(folder.c_str());
}

// Every command the build makes has a place for a name: the table is the build's list.
TEST(NamePlaceCatalogue, EveryCommandHasARow) {
  std::vector<std::string> listed;
  for (const NamePlace& n : name_places()) {
    if (std::find(listed.begin(), listed.end(), n.command) == listed.end()) listed.emplace_back(n.command);
  }
  expect_every_command(listed);
}

}  // namespace
