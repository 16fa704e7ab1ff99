// What the four line senders (talker1, talker2, talker3 and poster) do alike: they read bounded
// lines from standard input and send each as one message, so one table of their constants
// drives every case.
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "clients.h"
#include "harness.h"

using namespace harness;

namespace {

struct Sender {
  const char* name;
  std::size_t bound;  // a line read takes at most bound - 1 bytes
  key_t (Workspace::*key)() const;
  long send_type;
  long reply_type;       // 0: it takes no replies
  std::size_t text_len;  // the text bytes of each message
  bool signs_with_pid;   // the text starts with the sender's process id
  bool removes_queue;
};
void PrintTo(const Sender& s, std::ostream* os) { *os << s.name; }

Sender client_sender(const ChatClient& c) {
  return {.name = c.name,
          .bound = c.bound,
          .key = c.key,
          .send_type = c.send_type,
          .reply_type = c.receive_type,
          .text_len = 100,
          .signs_with_pid = false,
          .removes_queue = c.removes_queue};
}

const Sender kSenders[] = {
    client_sender(kChatClients[0]),
    client_sender(kChatClients[1]),
    client_sender(kChatClients[2]),
    {.name = "poster",
     .bound = 1000,
     .key = &Workspace::desk_key,
     .send_type = 1,
     .reply_type = 0,
     .text_len = 1024,
     .signs_with_pid = true,
     .removes_queue = false},
};

// The senders' tests; a case of `Extra` beside the sender, where a test has rows of its own.
template <class Extra>
class SenderTest : public ProgramTest, public ::testing::WithParamInterface<std::tuple<Sender, Extra>> {
 protected:
  const Sender& sender() const { return std::get<0>(this->GetParam()); }
  const Extra& extra() const { return std::get<1>(this->GetParam()); }
  key_t key() const { return (dir_.*sender().key)(); }

  // The queue, with a reply waiting for each of the first `replies` passes of a client.
  int queue_with_replies(std::size_t replies) {
    const int qid = open_queue(key());
    if (sender().reply_type != 0) {
      for (std::size_t i = 0; i < replies; ++i) send(qid, sender().reply_type, padded("ok\n", 100));
    }
    return qid;
  }

  // What the sender's replies print over `passes` passes.
  std::string printed(std::size_t passes) const {
    std::string out;
    if (sender().reply_type != 0) {
      for (std::size_t i = 0; i < passes; ++i) out += "ok\n";
    }
    return out;
  }

  // The exact text bytes of the message that carries `line`: zeros behind it, no stale bytes.
  std::string message(pid_t pid, std::string_view line) const {
    std::string text;
    if (sender().signs_with_pid) {
      const long fm = pid;
      text.assign(reinterpret_cast<const char*>(&fm), sizeof fm);
    }
    return text + padded(line, sender().text_len - text.size());
  }

  void expect_sent(int qid, pid_t pid, std::string_view line) {
    const auto m = receive(qid, sender().send_type, sender().text_len, 15s);
    ASSERT_TRUE(m.has_value()) << "nothing sent for " << testing::PrintToString(std::string(line))
                               << "; on the queue: " << describe_queue(qid);
    EXPECT_TRUE(m->text == message(pid, line)) << "for " << testing::PrintToString(std::string(line))
                                               << " sent " << testing::PrintToString(m->text.substr(0, 120));
  }

  bool nothing_more_sent(int qid) {
    return !receive(qid, sender().send_type, sender().text_len, 0s).has_value();
  }
};

struct NoExtra {
  const char* name = "";
};
void PrintTo(const NoExtra&, std::ostream*) {}
using Lines = SenderTest<NoExtra>;

template <class Info>
std::string sender_case_name(const Info& info) {
  const std::string extra = std::get<1>(info.param).name;
  return std::string(std::get<0>(info.param).name) + (extra.empty() ? "" : "_" + extra);
}

INSTANTIATE_TEST_SUITE_P(Senders, Lines,
                         ::testing::Combine(::testing::ValuesIn(kSenders), ::testing::Values(NoExtra{})),
                         [](const auto& info) { return sender_case_name(info); });

TEST_P(Lines, SplitsLongLinesAtTheBoundAndSendsNoStaleBytes) {
  const std::size_t most = sender().bound - 1;
  const int qid = queue_with_replies(4);
  Process p(command(sender().name));
  p.write(std::string(most, 'a') + "\n" + std::string(most + 21, 'b') + "\n");
  p.close_stdin();
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, p.pid(), std::string(most, 'a')));
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, p.pid(), "\n"));
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, p.pid(), std::string(most, 'b')));
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, p.pid(), std::string(21, 'b') + "\n"));
  ASSERT_TRUE(p.wait_exit(30s)) << p.describe();
  EXPECT_EQ(p.out(), printed(4)) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
}

struct EndCase {
  const char* name;
  std::string input;
  std::vector<std::string> sent;
};

const EndCase kEndCases[] = {
    {"Empty", "", {}},
    {"NoFinalNewline", "first\ntail", {"first\n", "tail"}},
    {"NulInLine", std::string("ab\0cd\n", 6), {"ab"}},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
using LinesAtTheEnd = SenderTest<EndCase>;
INSTANTIATE_TEST_SUITE_P(Senders, LinesAtTheEnd,
                         ::testing::Combine(::testing::ValuesIn(kSenders), ::testing::ValuesIn(kEndCases)),
                         [](const auto& info) { return sender_case_name(info); });

TEST_P(LinesAtTheEnd, SendsWhatCameAndEnds) {
  const EndCase& c = extra();
  const int qid = queue_with_replies(c.sent.size());
  Process p(command(sender().name));
  p.write(c.input);
  p.close_stdin();
  for (const auto& line : c.sent) ASSERT_NO_FATAL_FAILURE(expect_sent(qid, p.pid(), line));
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), printed(c.sent.size())) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
  if (sender().removes_queue) {
    EXPECT_FALSE(queue_exists(key())) << "the queue goes when the input ends";
  } else {
    EXPECT_TRUE(queue_exists(key())) << "the queue is never removed";
    EXPECT_TRUE(nothing_more_sent(qid)) << "nothing is sent after the end of input";
  }
}

TEST_P(Lines, CreatesItsQueueForEveryone) {
  ASSERT_FALSE(queue_exists(key()));
  if (!sender().removes_queue) dir_.may_remain(key());
  Process p(command(sender().name));
  p.write("first\n");
  // A client waits in its receive for a reply; poster waits for its next line.
  ASSERT_TRUE(p.wait_blocked_in(sender().reply_type != 0 ? SYS_msgrcv : SYS_read, 10s)) << p.describe();
  EXPECT_EQ(queue_mode(key()), 0666);
  const int qid = open_queue(key());
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, p.pid(), "first\n"));
  if (sender().reply_type != 0) send(qid, sender().reply_type, padded("ok\n", 100));
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
}

// Three pieces of random bytes for a sender of `bound`: a line longer than the bound (cut there),
// its rest, and a line with a NUL inside, behind which nothing travels.
struct RandomPieces {
  std::vector<std::string> pieces;  // what each line read takes
  std::vector<std::string> sent;    // what each message carries: the piece up to its NUL
};
RandomPieces random_pieces(std::size_t bound, unsigned seed) {
  std::mt19937 rng(seed);
  // Any byte but the newline and the NUL, which the pieces place themselves.
  const auto bytes = [&](std::size_t n) {
    std::string s;
    while (s.size() < n) {
      const char c = static_cast<char>(rng());
      if (c != '\n' && c != '\0') s += c;
    }
    return s;
  };
  RandomPieces r;
  r.pieces.push_back(bytes(bound - 1));
  r.pieces.push_back(bytes(10) + "\n");
  r.pieces.push_back(bytes(bound / 2) + '\0' + bytes(5) + "\n");
  for (const std::string& p : r.pieces) r.sent.push_back(p.substr(0, p.find('\0')));
  return r;
}

TEST_P(Lines, SendsRandomInputInBoundedPieces) {
  const RandomPieces random = random_pieces(sender().bound, 5);
  // The fixture holds what the seed must give it: bytes with the high bit set travel in every
  // message (the rest of its shape is built in).
  for (const std::string& text : random.sent) {
    ASSERT_GE(
        std::count_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
        3)
        << "too few high bytes in a piece";
  }
  const int qid = queue_with_replies(3);
  Process p(command(sender().name));
  p.write(random.pieces[0] + random.pieces[1] + random.pieces[2]);
  p.close_stdin();
  for (const std::string& text : random.sent) ASSERT_NO_FATAL_FAILURE(expect_sent(qid, p.pid(), text));
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), printed(3)) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

}  // namespace
