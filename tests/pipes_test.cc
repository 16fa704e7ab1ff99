// Tests of fdreader, greeter and chunkecho, run as built against real pipes, files and terminals.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using ::testing::EndsWith;

namespace {

constexpr char kGreeting[] = "this is from p2\nbuffer: ";
constexpr char kGreeterLine[] = "this program is called by child program\n";

class Pipes : public ProgramTest {};

// What chunkecho must print for a regular file: every 20-byte chunk behind the tag, cut at its
// first NUL.
std::string chunk_oracle(const std::string& input) {
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += 20) {
    const std::string chunk = input.substr(at, 20);
    out += "(chunkecho) - " + chunk.substr(0, chunk.find('\0')) + "\n";
  }
  return out;
}

}  // namespace

// ---- fdreader ----

TEST_F(Pipes, FdreaderPrintsWhatTheLauncherWrote) {
  const Result r = run(command("pipe_launcher", {bin("fdreader"), "hello from the parent"}));
  EXPECT_EQ(r.out, std::string(kGreeting) + "hello from the parent") << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_EQ(r.status, 0) << r.description;
}

struct PipeCase {
  const char* name;
  std::string written;  // what stands in the pipe, write ends all closed
  std::string printed;
  std::size_t left_in_pipe;
};
void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class FdreaderPipe : public Pipes, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(FdreaderPipe, PrintsOneReadOfThePipe) {
  const PipeCase& c = GetParam();
  Pipe pipe;
  ASSERT_EQ(write(pipe.write_end(), c.written.data(), c.written.size()),
            static_cast<ssize_t>(c.written.size()));
  pipe.close_write();
  Command cmd = command("fdreader", {"5"});
  cmd.fds = {{5, pipe.read_end()}};
  const Result r = run(cmd);
  EXPECT_EQ(r.out, std::string(kGreeting) + c.printed) << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_EQ(r.status, 0) << r.description;
  char rest[1024];
  const ssize_t left = read(pipe.read_end(), rest, sizeof rest);
  EXPECT_EQ(left, static_cast<ssize_t>(c.left_in_pipe));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FdreaderPipe,
    ::testing::Values(PipeCase{"Empty", "", "", 0}, PipeCase{"Short", "abc\n", "abc\n", 0},
                      PipeCase{"Exactly500", std::string(500, 'x'), std::string(500, 'x'), 0},
                      PipeCase{"Over500", std::string(500, 'y') + std::string(100, 'z'),
                               std::string(500, 'y'), 100},
                      PipeCase{"NulInside", std::string("before\0after", 12), "before", 0}),
    CaseName());

TEST_F(Pipes, FdreaderReadsExactlyOnce) {
  Pipe pipe;
  ASSERT_EQ(write(pipe.write_end(), "first part ", 11), 11);
  Command cmd = command("fdreader", {"7"});
  cmd.fds = {{7, pipe.read_end()}};
  Process p(cmd);
  // The write end stays open: a second read would wait for good, so ending at all proves one.
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  ASSERT_EQ(write(pipe.write_end(), "second part", 11), 11);
  EXPECT_EQ(p.out(), std::string(kGreeting) + "first part ") << p.describe();
  EXPECT_EQ(p.status(), 0);
  char rest[64];
  EXPECT_EQ(read(pipe.read_end(), rest, sizeof rest), 11);
}

// The text may come after fdreader has started: its one read waits for it.
TEST_F(Pipes, FdreaderWaitsForATextThatComesLate) {
  Pipe pipe;
  Command cmd = command("fdreader", {"7"});
  cmd.fds = {{7, pipe.read_end()}};
  Process p(cmd);
  ASSERT_TRUE(p.wait_blocked_in(SYS_read, 10s)) << p.describe();
  EXPECT_EQ(p.status(), -1) << "it did not wait: " << p.describe();
  ASSERT_EQ(write(pipe.write_end(), "late text", 9), 9);
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(), std::string(kGreeting) + "late text") << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  int status;  // 0: read descriptor 6; 1: taken, but no such descriptor; 2: refused
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class FdreaderArgs : public Pipes, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(FdreaderArgs, TakesOnlyAWholeDecimalNumberInTheRangeOfAnInt) {
  const ArgCase& c = GetParam();
  Pipe pipe;
  ASSERT_EQ(write(pipe.write_end(), "data", 4), 4);
  pipe.close_write();
  Command cmd = command("fdreader", c.args);
  cmd.fds = {{6, pipe.read_end()}};
  const Result r = run(cmd);
  EXPECT_EQ(r.status, c.status) << r.description;
  switch (c.status) {
    case 0:
      EXPECT_EQ(r.out, std::string(kGreeting) + "data") << r.description;
      EXPECT_EQ(r.err, "") << r.description;
      break;
    case 1:
      EXPECT_EQ(r.out, kGreeting) << r.description;
      EXPECT_EQ(r.err, "fdreader: read: Bad file descriptor\n") << r.description;
      break;
    default:
      EXPECT_EQ(r.out, "") << r.description;
      EXPECT_TRUE(r.err.starts_with("usage: fdreader DESCRIPTOR\n")) << r.description;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FdreaderArgs,
    ::testing::Values(ArgCase{"Plain", {"6"}, 0}, ArgCase{"LeadingBlanks", {" \t6"}, 0},
                      ArgCase{"Plus", {"+6"}, 0}, ArgCase{"TrailingBlank", {"6 "}, 0},
                      ArgCase{"LeadingZero", {"006"}, 0}, ArgCase{"ExtraArgsIgnored", {"6", "junk"}, 0},
                      ArgCase{"IntMax", {"2147483647"}, 1}, ArgCase{"IntMin", {"-2147483648"}, 1},
                      ArgCase{"None", {}, 2}, ArgCase{"Empty", {""}, 2}, ArgCase{"Blank", {" "}, 2},
                      ArgCase{"Letters", {"abc"}, 2}, ArgCase{"TrailingGarbage", {"6x"}, 2},
                      ArgCase{"BlankThenGarbage", {"6 x"}, 2}, ArgCase{"SignOnly", {"-"}, 2},
                      ArgCase{"OverInt", {"2147483648"}, 2}, ArgCase{"UnderInt", {"-2147483649"}, 2},
                      ArgCase{"OverLong", {"99999999999999999999"}, 2}, ArgCase{"Hex", {"0x6"}, 2}),
    CaseName());

TEST_F(Pipes, FdreaderReportsADescriptorItCannotRead) {
  Pipe pipe;
  struct Case {
    const char* arg;
    const char* why;
  };
  // 8 is not open in the child; 9 is the write end of a pipe; -1 is never a descriptor.
  for (const Case& c : {Case{"8", "Bad file descriptor"}, Case{"9", "Bad file descriptor"},
                        Case{"-1", "Bad file descriptor"}}) {
    Command cmd = command("fdreader", {c.arg});
    cmd.fds = {{9, pipe.write_end()}};
    const Result r = run(cmd);
    EXPECT_EQ(r.out, kGreeting) << r.description;
    EXPECT_EQ(r.err, std::string("fdreader: read: ") + c.why + "\n") << r.description;
    EXPECT_EQ(r.status, 1) << r.description;
  }
}

// ---- greeter ----

TEST_F(Pipes, GreeterPrintsItsLineHoweverStarted) {
  const Result direct = run(command("greeter", {"ignored", "args"}));
  EXPECT_EQ(direct.out, kGreeterLine) << direct.description;
  EXPECT_EQ(direct.err, "");
  EXPECT_EQ(direct.status, 0);

  const Result launched = run(command("exec_launcher", {bin("greeter")}));
  EXPECT_EQ(launched.out.substr(0, sizeof kGreeterLine - 1), kGreeterLine) << launched.description;
  EXPECT_THAT(launched.out, EndsWith("ended with status 0\n")) << launched.description;
  EXPECT_EQ(launched.status, 0) << launched.description;
}

TEST_F(Pipes, GreeterToAFileWritesExactlyItsLine) {
  Command cmd = command("greeter");
  cmd.output_path = dir_.file("out");
  const Result r = run(cmd);
  EXPECT_EQ(r.status, 0) << r.description;
  Command cat = command("/bin/cat", {dir_.file("out")});
  EXPECT_EQ(run(cat).out, kGreeterLine);
}

// ---- chunkecho ----

struct ChunkCase {
  const char* name;
  std::string input;
  std::string output;
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunkechoFile : public Pipes, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkechoFile, PrintsEachTwentyByteChunkBehindTheTag) {
  const ChunkCase& c = GetParam();
  Command cmd = command("chunkecho");
  cmd.input = Input::kFile;
  cmd.input_path = dir_.write("in", c.input);
  const Result r = run(cmd);
  EXPECT_EQ(r.out, c.output) << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_EQ(r.status, 0) << r.description;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkechoFile,
    ::testing::Values(ChunkCase{"Empty", "", ""},
                      ChunkCase{"FiveLetters", "hello\n", "(chunkecho) - hello\n\n"},
                      ChunkCase{"FortyFiveBytes", std::string(45, 'a'),
                                "(chunkecho) - " + std::string(20, 'a') + "\n(chunkecho) - " +
                                    std::string(20, 'a') + "\n(chunkecho) - aaaaa\n"},
                      ChunkCase{"ShorterChunkShowsNothingOld", std::string(20, 'a') + "b",
                                "(chunkecho) - " + std::string(20, 'a') + "\n(chunkecho) - b\n"},
                      ChunkCase{"LeadingNul", std::string("\0", 1) + std::string(19, 'x') + "yz",
                                "(chunkecho) - \n(chunkecho) - yz\n"},
                      ChunkCase{"NulInside", std::string("ab\0cd", 5), "(chunkecho) - ab\n"},
                      ChunkCase{"NewlinesKept", "one\ntwo\n", "(chunkecho) - one\ntwo\n\n"}),
    CaseName());

TEST_F(Pipes, ChunkechoMatchesTheOracleOnRandomBytes) {
  std::mt19937 rng(20261218);
  std::string input(256 * 1024 + 7, '\0');
  for (char& c : input) c = static_cast<char>(rng() % 8 == 0 ? 0 : rng());
  Command cmd = command("chunkecho");
  cmd.input = Input::kFile;
  cmd.input_path = dir_.write("in", input);
  const Result r = run(cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == chunk_oracle(input)) << "output differs from the oracle";
}

TEST_F(Pipes, ChunkechoFollowsTheWritesOfAPipe) {
  Process p(command("chunkecho"));
  // Each write lands in an empty pipe only after the stage has read the one before.
  for (const std::string& part : std::vector<std::string>{"abc", std::string(25, 'q'), "z"}) {
    p.write(part);
    ASSERT_TRUE(p.wait_input_consumed(10s)) << p.describe();
  }
  // On a pipe, output is held in the buffer until the end.
  EXPECT_EQ(p.out(), "");
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(), "(chunkecho) - abc\n(chunkecho) - " + std::string(20, 'q') +
                         "\n(chunkecho) - qqqqq\n(chunkecho) - z\n");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(Pipes, ChunkechoOnATerminalPrintsLineByLine) {
  Command cmd = command("chunkecho");
  cmd.input = Input::kTerminal;
  Process p(cmd);
  p.write("hello\n");
  ASSERT_TRUE(p.wait_for_output("(chunkecho) - hello\n\n", 10s)) << p.describe();
  p.write(std::string(24, 'w') + "\n");
  ASSERT_TRUE(p.wait_for_output("(chunkecho) - wwww\n\n", 10s)) << p.describe();
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(),
            "(chunkecho) - hello\n\n(chunkecho) - " + std::string(20, 'w') + "\n(chunkecho) - wwww\n\n");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(Pipes, ChunkechoReportsAReadError) {
  Command cmd = command("chunkecho");
  cmd.input = Input::kFile;
  cmd.input_path = dir_.path();  // a directory opens, but reading it fails
  const Result r = run(cmd);
  EXPECT_EQ(r.out, "") << r.description;
  EXPECT_EQ(r.err, "chunkecho: read: Is a directory\n") << r.description;
  EXPECT_EQ(r.status, 1) << r.description;
}

TEST_F(Pipes, ChunkechoOnAPipeNeverPrintsMoreThanTwentyBytesAChunk) {
  // Text with no NUL and no tag in it, so that the output splits back into its chunks.
  std::string input;
  for (int i = 0; input.size() < 10000; ++i) input += "line " + std::to_string(i) + (i % 7 ? " " : "\n");
  Process p(command("chunkecho"));
  p.write(input);
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.status(), 0);
  const std::string tag = "(chunkecho) - ";
  const std::string& out = p.out();
  ASSERT_TRUE(out.starts_with(tag) && out.ends_with("\n")) << p.describe();
  std::string joined;
  std::size_t chunks = 0;
  for (std::size_t at = tag.size(); at <= out.size();) {
    std::size_t end = out.find("\n" + tag, at);
    if (end == std::string::npos) end = out.size() - 1;
    const std::string chunk = out.substr(at, end - at);
    EXPECT_GE(chunk.size(), 1u) << "chunk " << chunks;
    EXPECT_LE(chunk.size(), 20u) << "chunk " << chunks;
    joined += chunk;
    ++chunks;
    at = end + 1 + tag.size();
  }
  EXPECT_TRUE(joined == input) << "the chunks put together differ from the input";
  EXPECT_GE(chunks, input.size() / 20);
}

struct LostOutput {
  const char* name;
  bool full_device;  // else a pipe whose reader has gone, with SIGPIPE ignored
  const char* why;
};
void PrintTo(const LostOutput& c, std::ostream* os) { *os << c.name; }

class ChunkechoLostOutput : public Pipes, public ::testing::WithParamInterface<LostOutput> {};

TEST_P(ChunkechoLostOutput, StopsReadingAtTheFirstFailedWrite) {
  const LostOutput& c = GetParam();
  // An upstream that never ends: the input pipe stays open and full.
  Pipe input;
  const std::string data(60000, 'u');
  ASSERT_EQ(write(input.write_end(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  Pipe output;
  output.close_read();
  Command cmd = command("chunkecho");
  cmd.fds = {{0, input.read_end()}};
  if (c.full_device) {
    cmd.output_path = "/dev/full";
  } else {
    cmd.fds.emplace_back(1, output.write_end());
    cmd.ignore_sigpipe = true;
  }
  Process p(cmd);
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.status(), 1) << p.describe();
  EXPECT_EQ(p.err(), std::string("chunkecho: write error on standard output: ") + c.why + "\n")
      << p.describe();
  int unread = 0;
  ASSERT_EQ(ioctl(input.read_end(), FIONREAD, &unread), 0);
  // One output buffer holds a few hundred chunks; nothing past the failing flush is read.
  EXPECT_GT(unread, 60000 - 20 * 400) << "chunkecho went on reading after its output failed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkechoLostOutput,
                         ::testing::Values(LostOutput{"FullDevice", true, "No space left on device"},
                                           LostOutput{"ReaderGone", false, "Broken pipe"}),
                         CaseName());

TEST_F(Pipes, FdreaderOnDescriptorsThatAreNotPipes) {
  const std::string file = dir_.write("file", std::string(600, 'r'));
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
  };
  const Fd file_fd{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  const Fd dir_fd{open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(file_fd.fd, 0);
  ASSERT_GE(dir_fd.fd, 0);
  Command cmd = command("fdreader", {"5"});
  cmd.fds = {{5, file_fd.fd}};
  const Result from_file = run(cmd);
  EXPECT_EQ(from_file.out, "this is from p2\nbuffer: " + std::string(500, 'r')) << from_file.description;
  EXPECT_EQ(from_file.status, 0);
  cmd.fds = {{5, dir_fd.fd}};
  const Result from_dir = run(cmd);
  EXPECT_EQ(from_dir.out, "this is from p2\nbuffer: ") << from_dir.description;
  EXPECT_EQ(from_dir.err, "fdreader: read: Is a directory\n");
  EXPECT_EQ(from_dir.status, 1);
}
