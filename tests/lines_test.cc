// What the four line senders (talker1, talker2, talker3 and poster) do alike: they read bounded
// lines from standard input and send each as one message, so one table of their constants
// drives every case.
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

const Sender kSenders[] = {
    {"talker1", 50, &Workspace::chat_key, 10, 1, 100, false, true},
    {"talker2", 100, &Workspace::q_key, 10, 2, 100, false, false},
    {"talker3", 100, &Workspace::q_key, 3, 10, 100, false, false},
    {"poster", 1000, &Workspace::desk_key, 1, 0, 1024, true, false},
};

class Lines : public ProgramTest, public ::testing::WithParamInterface<Sender> {
 protected:
  const Sender& sender() const { return GetParam(); }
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
    ASSERT_TRUE(m.has_value()) << "nothing sent for " << testing::PrintToString(std::string(line));
    EXPECT_TRUE(m->text == message(pid, line)) << "for " << testing::PrintToString(std::string(line))
                                               << " sent " << testing::PrintToString(m->text.substr(0, 120));
  }

  bool nothing_more_sent(int qid) {
    return !receive(qid, sender().send_type, sender().text_len, 0s).has_value();
  }
};

INSTANTIATE_TEST_SUITE_P(Senders, Lines, ::testing::ValuesIn(kSenders), CaseName());

TEST_P(Lines, SplitsLongLinesAtTheBoundAndSendsNoStaleBytes) {
  const std::size_t most = sender().bound - 1;
  const int qid = queue_with_replies(5);
  Process p(command(sender().name));
  p.write(std::string(most, 'a') + "\n" + std::string(most + 21, 'b') + "\nhi\n");
  p.close_stdin();
  expect_sent(qid, p.pid(), std::string(most, 'a'));
  expect_sent(qid, p.pid(), "\n");
  expect_sent(qid, p.pid(), std::string(most, 'b'));
  expect_sent(qid, p.pid(), std::string(21, 'b') + "\n");
  expect_sent(qid, p.pid(), "hi\n");
  ASSERT_TRUE(p.wait_exit(30s)) << p.describe();
  EXPECT_EQ(p.out(), printed(5)) << p.describe();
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

TEST_P(Lines, EndOfInputSendsWhatCameAndEnds) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    const int qid = queue_with_replies(c.sent.size());
    Process p(command(sender().name));
    p.write(c.input);
    p.close_stdin();
    for (const auto& line : c.sent) expect_sent(qid, p.pid(), line);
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
}

TEST_P(Lines, CreatesItsQueueForEveryone) {
  ASSERT_FALSE(queue_exists(key()));
  Process p(command(sender().name));
  p.write("first\n");
  // A client waits in its receive for a reply; poster waits for its next line.
  ASSERT_TRUE(p.wait_blocked_in(sender().reply_type != 0 ? SYS_msgrcv : SYS_read, 10s)) << p.describe();
  EXPECT_EQ(queue_mode(key()), 0666);
  const int qid = open_queue(key());
  expect_sent(qid, p.pid(), "first\n");
  if (sender().reply_type != 0) send(qid, sender().reply_type, padded("ok\n", 100));
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
}

TEST_P(Lines, SendsRandomInputInBoundedPieces) {
  // Three passes' worth of random bytes, taken from where the long run of 'L' starts, so that
  // one piece is cut at the bound.
  const std::string random = random_input(6000, 5).substr(1990);
  const std::vector<std::string> raw = line_pieces(random, sender().bound, 3);
  ASSERT_EQ(raw.size(), 3u);
  const int qid = queue_with_replies(3);
  Process p(command(sender().name));
  p.write(raw[0] + raw[1] + raw[2]);
  p.close_stdin();
  for (const std::string& piece : raw) expect_sent(qid, p.pid(), piece.substr(0, piece.find('\0')));
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), printed(3)) << p.describe();
  EXPECT_EQ(p.status(), 0);
}

}  // namespace
