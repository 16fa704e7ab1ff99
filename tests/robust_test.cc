// Robustness: random and odd input from a fixed seed, and descriptors that are not pipes.
#include <fcntl.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// How a bounded line read splits `input`: pieces of at most bound - 1 bytes, each ending after a
// newline or at the bound.
std::vector<std::string> raw_pieces(const std::string& input, std::size_t bound) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = at;
    while (end < input.size() && end - at < bound - 1) {
      if (input[end++] == '\n') break;
    }
    pieces.push_back(input.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// The texts those pieces become: each cut at its first NUL.
std::vector<std::string> line_pieces(const std::string& input, std::size_t bound) {
  std::vector<std::string> pieces = raw_pieces(input, bound);
  for (std::string& piece : pieces) piece.resize(std::min(piece.size(), piece.find('\0')));
  return pieces;
}

// Random bytes with many newlines and NULs, and some lines far over every bound.
std::string random_input(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) {
    const unsigned r = rng() % 64;
    c = r == 0 ? '\n' : r == 1 ? '\0' : static_cast<char>(rng());
  }
  s.replace(size / 3, 2500, std::string(2500, 'L'));
  return s;
}

class Robust : public ProgramTest {};

}  // namespace

TEST_F(Robust, PosterLosesNothingOfRandomInput) {
  const int qid = open_queue(dir_.desk_key());
  const std::string input = random_input(std::size_t{64} * 1024, 7);
  const std::vector<std::string> pieces = line_pieces(input, 1000);
  // Drain while poster posts; a sentinel of sender 0 ends the drain.
  std::vector<std::string> got;
  std::thread drainer([&] {
    std::vector<char> buf(sizeof(long) + 1024);
    for (;;) {
      if (msgrcv(qid, buf.data(), 1024, 1, 0) == -1) return;
      long fm = 0;
      std::memcpy(&fm, buf.data() + sizeof(long), sizeof fm);
      if (fm == 0) return;
      const char* text = buf.data() + 2 * sizeof(long);
      got.emplace_back(text, strnlen(text, 1016));
    }
  });
  Process p(command("poster"));
  p.write(input);
  p.close_stdin();
  const bool ended = p.wait_exit(30s);
  send(qid, 1, std::string(1024, '\0'));
  drainer.join();
  ASSERT_TRUE(ended) << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = p.out().find("client: msg send\n", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(got.size() + refused, pieces.size()) << "every piece is received or reported";
  if (refused == 0) {
    EXPECT_TRUE(got == pieces) << "the received texts put back together differ from the input";
  }
}

TEST_F(Robust, Talker1SendsRandomInputInBoundedPieces) {
  const int qid = open_queue(dir_.chat_key());
  const std::string input = random_input(400, 11).substr(0, 400);
  const std::vector<std::string> pieces = line_pieces(input, 50);
  ASSERT_GE(pieces.size(), 5u);
  for (int i = 0; i < 5; ++i) send(qid, 1, padded("ok\n", 100));
  Process p(command("talker1"));
  p.write(input);
  p.close_stdin();
  for (int i = 0; i < 5; ++i) {
    const auto m = receive(qid, 10, 100, 15s);
    ASSERT_TRUE(m.has_value()) << p.describe();
    EXPECT_EQ(m->text, padded(pieces[static_cast<std::size_t>(i)], 100)) << "pass " << i + 1;
  }
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.status(), 0);
}

struct RandomCase {
  const char* program;
  long send_type;
  long receive_type;
};
void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.program; }

class RobustEndless : public Robust, public ::testing::WithParamInterface<RandomCase> {};

INSTANTIATE_TEST_SUITE_P(Clients, RobustEndless,
                         ::testing::Values(RandomCase{"talker2", 10, 2}, RandomCase{"talker3", 3, 10}),
                         [](const auto& info) { return std::string(info.param.program); });

TEST_P(RobustEndless, SendsRandomInputInBoundedPieces) {
  const RandomCase& c = GetParam();
  const int qid = open_queue(dir_.q_key());
  // Three passes' worth of random bytes, one of them a line far over the bound.
  const std::vector<std::string> raw = raw_pieces(random_input(2000, 5).substr(600), 100);
  ASSERT_GE(raw.size(), 3u);
  const std::string input = raw[0] + raw[1] + raw[2];
  const std::vector<std::string> pieces = line_pieces(input, 100);
  ASSERT_EQ(pieces.size(), 3u);
  for (int i = 0; i < 3; ++i) send(qid, c.receive_type, padded("ok\n", 100));
  Process p(command(c.program));
  p.write(input);
  p.close_stdin();
  for (int i = 0; i < 3; ++i) {
    const auto m = receive(qid, c.send_type, 100, 15s);
    ASSERT_TRUE(m.has_value()) << p.describe();
    EXPECT_EQ(m->text, padded(pieces[static_cast<std::size_t>(i)], 100)) << "pass " << i + 1;
  }
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), "ok\nok\nok\n") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_F(Robust, FdreaderOnDescriptorsThatAreNotPipes) {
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

TEST_F(Robust, ChunkechoOnAPipeThatEndsMidLine) {
  Process p(command("chunkecho"));
  const std::string input = random_input(10000, 3);
  p.write(input);
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.status(), 0);
  // Whatever the chunk boundaries, every line holds the tag and at most 20 bytes of input.
  std::size_t tags = 0;
  for (std::size_t at = 0; (at = p.out().find("(chunkecho) - ", at)) != std::string::npos; at += 14) ++tags;
  EXPECT_GE(tags, input.size() / 20);
}
