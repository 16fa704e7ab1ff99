// Robustness: random and odd input from a fixed seed, and descriptors that are not pipes.
#include <fcntl.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// What a bounded line read makes of `input`: pieces of at most bound - 1 bytes, each ending
// after a newline or at the bound, each cut at its first NUL.
std::vector<std::string> line_pieces(const std::string& input, std::size_t bound) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = at;
    while (end < input.size() && end - at < bound - 1) {
      if (input[end++] == '\n') break;
    }
    const std::string piece = input.substr(at, end - at);
    pieces.push_back(piece.substr(0, piece.find('\0')));
    at = end;
  }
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

class Robust : public ::testing::Test {
 protected:
  Command command(std::string program, std::vector<std::string> args = {}) {
    return command_in(dir_, std::move(program), std::move(args));
  }
  TempDir dir_;
  IpcKeys keys_;
};

}  // namespace

TEST_F(Robust, PosterLosesNothingOfRandomInput) {
  const int qid = open_queue(keys_.queue(dir_.path(), 'M'));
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
  dir_.write("chat", "");
  const int qid = open_queue(keys_.queue(dir_.file("chat"), 'A'));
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
