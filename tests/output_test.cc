// Every command of the build against every way its output can fail: standard output full,
// closed, a pipe whose reader has gone (with SIGPIPE at its default and ignored), standard error
// failing too, and all three standard descriptors closed at the start. One row a command, taken
// from the build's own lists, so that a command added later fails here until it has one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What a command needs to run its main path, and what it does with a failed output.
struct Row {
  const char* name;
  std::vector<std::string> args;
  void (*prepare)(Workspace& w);
  std::string input = {};
  bool prints;            // its main path writes on standard output
  bool dies_of_sigpipe;   // keeps SIGPIPE at its default (owns nothing that a death would leave)
  const char* made = "";  // a folder its main path makes in the workspace, which a failure must not leave
  // It says on standard error what it does (that it watches, and its count at the end), so a
  // death by SIGPIPE leaves those lines but no failure.
  bool narrates = false;
};

void nothing(Workspace&) {}
void reply_to_talker1(Workspace& w) { send(open_queue(w.chat_key()), 1, padded("reply\n", 100)); }
void reply_to_talker2(Workspace& w) {
  send(open_queue(w.q_key()), 2, padded("reply\n", 100));
  w.may_remain(w.q_key());
}
void reply_to_talker3(Workspace& w) {
  send(open_queue(w.q_key()), 10, padded("reply\n", 100));
  w.may_remain(w.q_key());
}
// A full desk queue: poster's line is refused and it prints its failure line.
void fill_desk_queue(Workspace& w) {
  const int qid = open_queue(w.desk_key());
  set_queue_bytes(qid, 1024);
  send(qid, 7, std::string(1024, 'x'));
}
void write_segment(Workspace& w) { make_segment(w.segment_key(), 1024, "the text"); }
void desk_queue_by_server(Workspace& w) { w.may_remain(w.desk_key()); }
void waiting_q(Workspace& w) { send(open_queue(w.q_key()), 3, padded("waits\n", 100)); }

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"talker1", {}, reply_to_talker1, "line\n", true, true},
      {"talker2", {}, reply_to_talker2, "line\n", true, true},
      {"talker3", {}, reply_to_talker3, "line\n", true, true},
      {"poster", {}, fill_desk_queue, "line\n", true, true},
      {"segreader", {}, write_segment, "", true, true},
      {"fdreader", {"0"}, nothing, "some text", true, true},
      {"greeter", {}, nothing, "", true, true},
      {"chunkecho", {}, nothing, "some input\n", true, true},
      // The stand-ins and tools that make something take a failed output as a failure to say.
      {"chat_relay", {}, nothing, "", true, false},
      {"desk_server", {}, desk_queue_by_server, "", true, false},
      {"seg_writer", {"the text"}, nothing, "", true, false},
      // A launcher's child prints nothing and succeeds, so that a failure the row sees is the
      // launcher's own, never its child's in its place (and no text
      // goes into a pipe whose reader may already have ended).
      {"pipe_launcher", {"true", ""}, nothing, "", false, true},
      {"exec_launcher", {"true"}, nothing, "", true, true},
      {"ipc_tidy", {"."}, waiting_q, "", false, true},
      {"ipc_peek", {"q", "q", "A"}, waiting_q, "", true, true},
      {"ipc_workdir", {"made"}, nothing, "", true, false, "made"},
#ifdef IPCTALK_HAVE_WATCH
      {"ipc_watch", {"--standing", "--count", "1", "q", "q", "A"}, waiting_q, "", true, true, "", true},
#endif
  };
  return r;
}

enum class Failure {
  kFull,
  kClosed,
  kReaderGone,
  kReaderGoneSigpipeIgnored,
  kErrorsFailToo,
  kStandardClosed
};

struct Case {
  Row row;
  Failure failure;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.row.name << "/" << static_cast<int>(c.failure); }

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Row& r : rows()) {
    for (const Failure f :
         {Failure::kFull, Failure::kClosed, Failure::kReaderGone, Failure::kReaderGoneSigpipeIgnored,
          Failure::kErrorsFailToo, Failure::kStandardClosed})
      all.push_back({r, f});
  }
  return all;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const char* failures[] = {"Full",          "Closed",        "ReaderGone", "ReaderGoneSigpipeIgnored",
                            "ErrorsFailToo", "StandardClosed"};
  return std::string(info.param.row.name) + "_" + failures[static_cast<int>(info.param.failure)];
}

class EveryCommand : public ProgramTest, public ::testing::WithParamInterface<Case> {};

INSTANTIATE_TEST_SUITE_P(Output, EveryCommand, ::testing::ValuesIn(cases()), case_name);

// A failed output is a failure said on standard error (where that can still be written) and a
// nonzero status, or a death by SIGPIPE for a command that keeps its default; nothing it made
// stays (the workspace judges the queues and segments; a folder is looked for here). A command
// whose main path prints nothing ends as it would anyway.
TEST_P(EveryCommand, FailsLoudlyWhenItsOutputFailsAndLeavesNothing) {
  const Row& row = GetParam().row;
  const Failure failure = GetParam().failure;
  row.prepare(dir_);
  Command cmd = command(row.name, row.args);
  cmd.env = {"PATH=" + bin("") + ":/usr/bin:/bin"};
  std::string said;  // what standard error must hold
  int status = 1;
  switch (failure) {
    case Failure::kFull:
      cmd.output_path = "/dev/full";
      said = "write error on standard output: No space left on device\n";
      break;
    case Failure::kClosed:
      cmd.output_closed = true;
      said = "standard output: Bad file descriptor\n";
      break;
    case Failure::kReaderGone:
      cmd.output_reader_gone = true;
      said = row.dies_of_sigpipe ? "" : "write error on standard output: Broken pipe";
      status = row.dies_of_sigpipe ? 128 + SIGPIPE : 1;
      break;
    case Failure::kReaderGoneSigpipeIgnored:
      cmd.output_reader_gone = true;
      cmd.ignore_sigpipe = true;
      said = "write error on standard output: Broken pipe";
      break;
    case Failure::kErrorsFailToo:
      cmd.output_path = "/dev/full";
      cmd.error_path = "/dev/full";
      break;
    case Failure::kStandardClosed:
      cmd.standard_closed = true;
      break;
  }
  if (!row.input.empty()) cmd.preloaded_input = row.input;
  Process p(cmd);
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(20s * slowdown())) << "it went on with its output failed\n" << p.describe();
  if (!row.prints) {
    EXPECT_EQ(p.status(), 0) << p.describe();
    EXPECT_EQ(p.err(), "") << p.describe();
  } else if (failure == Failure::kErrorsFailToo || failure == Failure::kStandardClosed) {
    EXPECT_NE(p.status(), 0) << "it ended as if its output had been written\n" << p.describe();
    EXPECT_EQ(p.err(), "") << p.describe();
  } else {
    EXPECT_EQ(p.status(), status) << p.describe();
    if (said.empty() && row.narrates) {
      EXPECT_THAT(p.err(), Not(HasSubstr("error"))) << p.describe();
    } else if (said.empty()) {
      EXPECT_EQ(p.err(), "") << p.describe();
    } else {
      EXPECT_THAT(p.err(), HasSubstr(said)) << p.describe();
    }
  }
  if (*row.made != '\0') {
    struct stat st {};
    EXPECT_EQ(lstat(dir_.file(row.made).c_str(), &st), -1) << row.made << " was left behind";
  }
}

// ---- Work after the first failed write ----

// What a command needs to have more work than its output buffer holds: many units of it (a
// line, a message, a chunk), each of which it would print. `prepare` nullptr: it does one unit
// and ends, so nothing can come after a failed write.
struct Plenty {
  const char* name;
  void (*prepare)(Workspace& w) = nullptr;
  std::string input = {};
  std::vector<std::string> args = {};  // in place of the row's, where they are not the same
};
void PrintTo(const Plenty& p, std::ostream* os) { *os << p.name; }

std::string lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}
void sends(int qid, long type, int n, std::size_t size) {
  for (int i = 0; i < n; ++i) send(qid, type, padded("message " + std::to_string(i) + "\n", size));
}
// Each fits in a queue of the default 16384 bytes, with room for a reply on the same queue.
void replies_to_talker1(Workspace& w) { sends(open_queue(w.chat_key()), 1, 80, 100); }
void replies_to_talker2(Workspace& w) {
  sends(open_queue(w.q_key()), 2, 80, 100);
  w.may_remain(w.q_key());
}
void replies_to_talker3(Workspace& w) {
  sends(open_queue(w.q_key()), 10, 80, 100);
  w.may_remain(w.q_key());
}
void lines_for_relay(Workspace& w) {
  sends(open_queue(w.chat_key()), 10, 80, 100);
  sends(open_queue(w.q_key()), 3, 80, 100);
}
void lines_for_server(Workspace& w) {
  sends(open_queue(w.desk_key()), 1, 15, 1024);
  w.may_remain(w.desk_key());
}
void many_waiting(Workspace& w) { sends(open_queue(w.q_key()), 3, 300, 16); }

const std::vector<Plenty>& plenty() {
  static const std::vector<Plenty> r = {
      {"talker1", replies_to_talker1, lines(80)},
      {"talker2", replies_to_talker2, lines(80)},
      {"talker3", replies_to_talker3, lines(80)},
      {"poster", fill_desk_queue, lines(3000)},
      {"segreader"},
      {"fdreader"},
      {"greeter"},
      {"chunkecho", nothing, std::string(60000, 'x')},
      {"chat_relay", lines_for_relay, ""},
      {"desk_server", lines_for_server, ""},
      {"seg_writer"},
      {"pipe_launcher"},
      {"exec_launcher"},
      {"ipc_tidy"},
      {"ipc_peek", many_waiting, ""},
      {"ipc_workdir"},
#ifdef IPCTALK_HAVE_WATCH
      {"ipc_watch", many_waiting, "", {"--standing", "q", "q", "A"}},
#endif
  };
  return r;
}

// The units of work a thread did after the first failed write on standard output, at most, as
// strace -f saw them: a message received, a send, a read of standard input that gave bytes.
int most_units_after_failed_write(const std::string& trace) {
  std::istringstream in(trace);
  bool failed = false;
  std::map<std::string, int> units;
  int most = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("<unfinished") != std::string::npos) continue;
    const std::string pid = line.substr(0, line.find(' '));
    const std::size_t eq = line.rfind(" = ");
    if (eq == std::string::npos) continue;
    const long result = std::strtol(line.c_str() + eq + 3, nullptr, 10);
    const auto is = [&](const char* call) {
      return line.find(std::string(" ") + call + "(") != std::string::npos ||
             line.find(std::string("<... ") + call + " resumed>") != std::string::npos;
    };
    if (!failed) {
      failed = is("write") && line.find("write(1,") != std::string::npos && result < 0;
      continue;
    }
    const bool unit = (is("msgrcv") && result >= 0) || is("msgsnd") ||
                      (is("read") && line.find("read(0,") != std::string::npos && result > 0);
    if (unit) most = std::max(most, ++units[pid]);
  }
  return failed ? most : -1;
}

class EveryCommandsWork : public ProgramTest, public ::testing::WithParamInterface<Plenty> {};
INSTANTIATE_TEST_SUITE_P(Output, EveryCommandsWork, ::testing::ValuesIn(plenty()), CaseName());

// Once a write of its output has failed, a command stops its work: it takes, copies or reads at
// most one more unit (the one under way when the buffered write failed), never the rest.
TEST_P(EveryCommandsWork, StopsAtTheFirstFailedWrite) {
  const Plenty& work = GetParam();
  if (work.prepare == nullptr) return;  // one unit of work, and then it ends
  const auto row = std::find_if(rows().begin(), rows().end(),
                                [&](const Row& r) { return std::string_view(r.name) == work.name; });
  ASSERT_NE(row, rows().end());
  work.prepare(dir_);
  TempDir traces;
  const std::string trace = traces.file("trace");
  std::vector<std::string> args = {"-f", "-qq", "-e",          "trace=msgrcv,msgsnd,read,write",
                                   "-o", trace, bin(work.name)};
  for (const std::string& a : work.args.empty() ? row->args : work.args) args.push_back(a);
  Command cmd = command("/usr/bin/strace", args);
  cmd.env = {"PATH=" + bin("") + ":/usr/bin:/bin"};
  cmd.output_path = "/dev/full";
  if (!work.input.empty()) cmd.preloaded_input = work.input;
  Process p(cmd);
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(60s * slowdown())) << "it went on with its output failed\n" << p.describe();
  EXPECT_NE(p.status(), 0) << p.describe();
  std::ifstream in(trace);
  const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int after = most_units_after_failed_write(traced);
  EXPECT_NE(after, -1) << "no write of its output failed\n" << p.describe();
  EXPECT_LE(after, 1) << "units of work after the first failed write\n" << p.describe();
}

TEST(OutputCatalogue, EveryCommandHasItsWork) {
  std::vector<std::string> listed;
  for (const Plenty& p : plenty()) listed.emplace_back(p.name);
  expect_every_command(listed);
}

// Every command the build makes has a row: the table is the build's list, not a choice.
TEST(OutputCatalogue, EveryCommandHasARow) {
  std::vector<std::string> listed;
  for (const Row& r : rows()) listed.emplace_back(r.name);
  expect_every_command(listed);
}

}  // namespace
