// Tests of talker1, talker2 and talker3 against real queues, with in-test peers and the relay.
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr std::size_t kText = 100;

class Chat : public ProgramTest {
 protected:

  // Expects the next message of `type` to be exactly `text` with zeros to 100 bytes.
  void expect_sent(int qid, long type, std::string_view text, Clock::duration timeout = 15s) {
    const auto m = receive(qid, type, kText, timeout);
    ASSERT_TRUE(m.has_value()) << "no type-" << type << " message carrying "
                               << testing::PrintToString(std::string(text));
    EXPECT_EQ(m->text, padded(text, kText)) << "type " << type;
  }

  const key_t chat_key_ = dir_.chat_key();
  const key_t q_key_ = dir_.q_key();
};

// ---- talker1 ----

TEST_F(Chat, Talker1RunsFivePassesThenRemovesItsQueue) {
  const int qid = open_queue(chat_key_);
  // Decoys of other types come first: a client that took any type would print them.
  send(qid, 2, padded("for talker2\n", kText));
  send(qid, 11, padded("for nobody\n", kText));
  for (int i = 1; i <= 5; ++i) send(qid, 1, padded("reply " + std::to_string(i) + "\n", kText));
  const auto start = Clock::now();
  Process p(command("talker1"));
  p.write("one\ntwo\nthree\nfour\nfive\nsix\n");
  for (const char* line : {"one\n", "two\n", "three\n", "four\n", "five\n"}) expect_sent(qid, 10, line);
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  const auto took = Clock::now() - start;
  EXPECT_EQ(p.out(), "reply 1\nreply 2\nreply 3\nreply 4\nreply 5\n") << p.describe();
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.status(), 0);
  EXPECT_GE(took, 10s) << "five passes pause 2 seconds each";
  EXPECT_FALSE(queue_exists(chat_key_)) << "talker1 removes its queue at the end";
}

TEST_F(Chat, Talker1SplitsLinesAt49BytesAndSendsNoStaleBytes) {
  const int qid = open_queue(chat_key_);
  for (int i = 0; i < 5; ++i) send(qid, 1, padded("ok\n", kText));
  Process p(command("talker1"));
  p.write(std::string(49, 'a') + "\n" + std::string(60, 'b') + "\nhi\n");
  expect_sent(qid, 10, std::string(49, 'a'));
  expect_sent(qid, 10, "\n");
  expect_sent(qid, 10, std::string(49, 'b'));
  expect_sent(qid, 10, std::string(11, 'b') + "\n");
  expect_sent(qid, 10, "hi\n");
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.status(), 0);
}

struct EndCase {
  const char* name;
  std::string input;
  std::vector<std::string> sent;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class Talker1End : public Chat, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Talker1End, EndOfInputEndsThePassesAndRemovesTheQueue) {
  const EndCase& c = GetParam();
  const int qid = open_queue(chat_key_);
  for (std::size_t i = 0; i < c.sent.size(); ++i) send(qid, 1, padded("ok\n", kText));
  Process p(command("talker1"));
  p.write(c.input);
  p.close_stdin();
  for (const auto& text : c.sent) expect_sent(qid, 10, text);
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  std::string replies;
  for (std::size_t i = 0; i < c.sent.size(); ++i) replies += "ok\n";
  EXPECT_EQ(p.out(), replies) << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
  EXPECT_FALSE(queue_exists(chat_key_));
}

INSTANTIATE_TEST_SUITE_P(Cases, Talker1End,
                         ::testing::Values(EndCase{"Empty", "", {}}, EndCase{"OneLine", "only\n", {"only\n"}},
                                           EndCase{"NoFinalNewline", "first\ntail", {"first\n", "tail"}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Chat, Talker1PrintsOnlyTheFailureLineWhenAReplyIsTooLong) {
  const int qid = open_queue(chat_key_);
  send(qid, 1, padded("good\n", kText));
  send(qid, 1, std::string(150, 'L'));  // never taken: it stays at the head of type 1
  Process p(command("talker1"));
  p.write("a\nb\nc\n");
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), "good\nclient : receiving error\nclient : receiving error\n") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_F(Chat, Talker1ReportsAQueueRemovedWhileItWaits) {
  const int qid = open_queue(chat_key_);
  Process p(command("talker1"));
  p.write("first\nsecond\n");
  p.close_stdin();
  expect_sent(qid, 10, "first\n");
  ASSERT_TRUE(p.wait_blocked_in(SYS_msgrcv, 10s)) << p.describe();
  ASSERT_EQ(msgctl(qid, IPC_RMID, nullptr), 0);
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), "client : receiving error\ntalker1:sending error\nclient : receiving error\n")
      << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_F(Chat, Talker1ReportsAReadErrorAndStillRemovesItsQueue) {
  Command cmd = command("talker1");
  cmd.input = Input::kFile;
  cmd.input_path = dir_.path();  // reading a directory fails
  const Result r = run(cmd);
  EXPECT_EQ(r.out, "") << r.description;
  EXPECT_EQ(r.err, "talker1: read: Is a directory\n") << r.description;
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_FALSE(queue_exists(chat_key_));
}

// ---- talker2 and talker3: one design, two sets of constants ----

struct Client {
  const char* program;
  long send_type;
  long receive_type;
  const char* send_failed;
  const char* receive_failed;
};
void PrintTo(const Client& c, std::ostream* os) { *os << c.program; }

class Endless : public Chat, public ::testing::WithParamInterface<Client> {};

INSTANTIATE_TEST_SUITE_P(
    Clients, Endless,
    ::testing::Values(Client{"talker2", 10, 2, "talker2:sending error\n", "talker2:receiving error\n"},
                      Client{"talker3", 3, 10, "talker3:sending error\n", "talker3:receiving error\n"}),
    [](const auto& info) { return std::string(info.param.program); });

TEST_P(Endless, SendsItsTypeAndPrintsOnlyItsOwnType) {
  const Client& c = GetParam();
  const int qid = open_queue(q_key_);
  // Decoys of the two other chat types stay where they are.
  for (const long decoy : {1L, 2L, 3L, 10L}) {
    if (decoy != c.receive_type && decoy != c.send_type) send(qid, decoy, padded("decoy\n", kText));
  }
  send(qid, c.receive_type, padded(std::string(99, 'y'), kText));  // 99 characters and the NUL
  send(qid, c.receive_type, std::string(100, 'z'));                // 100 bytes, no NUL
  const auto start = Clock::now();
  Process p(command(c.program));
  p.write("hello\nsecond\n");
  p.close_stdin();
  expect_sent(qid, c.send_type, "hello\n");
  expect_sent(qid, c.send_type, "second\n");
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_GE(Clock::now() - start, 6s) << "two passes pause 3 seconds each";
  EXPECT_EQ(p.out(), std::string(99, 'y') + std::string(100, 'z')) << p.describe();
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(queue_length(qid), 2u) << "the decoys stay";
  EXPECT_TRUE(queue_exists(q_key_)) << "the endless clients never remove the queue";
}

TEST_P(Endless, SplitsLinesAt99BytesAndSendsNoStaleBytes) {
  const Client& c = GetParam();
  const int qid = open_queue(q_key_);
  for (int i = 0; i < 4; ++i) send(qid, c.receive_type, padded("ok\n", kText));
  Process p(command(c.program));
  p.write(std::string(99, 'a') + "\n" + std::string(120, 'b') + "\n");
  p.close_stdin();
  expect_sent(qid, c.send_type, std::string(99, 'a'));
  expect_sent(qid, c.send_type, "\n");
  expect_sent(qid, c.send_type, std::string(99, 'b'));
  expect_sent(qid, c.send_type, std::string(21, 'b') + "\n");
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), "ok\nok\nok\nok\n");
  EXPECT_EQ(p.status(), 0);
}

TEST_P(Endless, PrintsOnlyTheFailureLineWhenAMessageIsTooLong) {
  const Client& c = GetParam();
  const int qid = open_queue(q_key_);
  send(qid, c.receive_type, padded("good\n", kText));
  send(qid, c.receive_type, std::string(101, 'L'));
  Process p(command(c.program));
  p.write("a\nb\n");
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), std::string("good\n") + c.receive_failed) << p.describe();
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(queue_length(qid), 3u) << "the long message stays, beside the two lines sent";
}

TEST_P(Endless, ReportsAQueueRemovedWhileItWaitsAndGoesOn) {
  const Client& c = GetParam();
  const int qid = open_queue(q_key_);
  Process p(command(c.program));
  p.write("first\nsecond\n");
  p.close_stdin();
  expect_sent(qid, c.send_type, "first\n");
  ASSERT_TRUE(p.wait_blocked_in(SYS_msgrcv, 10s)) << p.describe();
  ASSERT_EQ(msgctl(qid, IPC_RMID, nullptr), 0);
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), std::string(c.receive_failed) + c.send_failed + c.receive_failed) << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_P(Endless, WaitsWhileTheQueueIsFull) {
  const Client& c = GetParam();
  const int qid = open_queue(q_key_);
  set_queue_bytes(qid, kText);
  send(qid, 99, std::string(kText, 'f'));  // the queue is now full
  Process p(command(c.program));
  p.write("waiting line\n");
  p.close_stdin();
  ASSERT_TRUE(p.wait_blocked_in(SYS_msgsnd, 10s)) << p.describe();
  ASSERT_TRUE(receive(qid, 99, kText, 1s).has_value());
  expect_sent(qid, c.send_type, "waiting line\n");
  send(qid, c.receive_type, padded("answer\n", kText));
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), "answer\n") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_P(Endless, ShowsEachReplyAsItArrivesOnAPipe) {
  const Client& c = GetParam();
  const int qid = open_queue(q_key_);
  send(qid, c.receive_type, padded("first reply\n", kText));
  Process p(command(c.program));
  p.write("one\ntwo\n");
  // The second pass waits for a reply that is not there yet, so the first must already show.
  ASSERT_TRUE(p.wait_for_output("first reply\n", 10s)) << p.describe();
  send(qid, c.receive_type, padded("second reply\n", kText));
  ASSERT_TRUE(p.wait_for_output("second reply\n", 10s)) << p.describe();
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.status(), 0);
}

// ---- all three ----

TEST_F(Chat, ClientsWithoutTheirKeyFileFailBeforeReadingInput) {
  // The failure key is looked at only if no stranger's queue stood there before.
  const bool failure_key_free = msgget(static_cast<key_t>(-1), 0) == -1 && errno == ENOENT;
  TempDir empty;
  struct Case {
    const char* program;
    const char* file;
  };
  for (const Case& c : {Case{"talker1", "chat"}, Case{"talker2", "q"}, Case{"talker3", "q"}}) {
    Command cmd = command(c.program);
    cmd.cwd = empty.path();
    Process p(cmd);
    p.write("a line that must not be sent\n");
    // Standard input stays open: a client that went on to read would wait, not end.
    ASSERT_TRUE(p.wait_exit(5s)) << p.describe();
    EXPECT_EQ(p.out(), "") << p.describe();
    EXPECT_EQ(p.err(), std::string(c.program) + ": key file " + c.file + ": No such file or directory\n")
        << p.describe();
    EXPECT_EQ(p.status(), 1);
  }
  if (failure_key_free) {
    EXPECT_EQ(msgget(static_cast<key_t>(-1), 0), -1) << "no queue may stand under the failure key";
  }
}

TEST_F(Chat, ClientsReportAQueueTheyMayNotOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  dir_.open_to_all();
  ASSERT_NE(msgget(chat_key_, IPC_CREAT | 0600), -1);
  ASSERT_NE(msgget(q_key_, IPC_CREAT | 0600), -1);
  for (const char* program : {"talker1", "talker2", "talker3"}) {
    Command cmd = command(program);
    cmd.uid = 65534;
    const Result r = run(cmd, "line\n", 5s);
    EXPECT_EQ(r.out, "") << r.description;
    EXPECT_EQ(r.err, std::string(program) + ": msgget: Permission denied\n") << r.description;
    EXPECT_EQ(r.status, 1) << r.description;
  }
  EXPECT_TRUE(queue_exists(chat_key_)) << "a client that could not open the queue removes nothing";
}

TEST_F(Chat, ClientsThatCannotWriteTheirOutputFail) {
  const int chat = open_queue(chat_key_);
  const int q = open_queue(q_key_);
  send(chat, 1, padded("reply\n", kText));
  send(q, 2, padded("reply\n", kText));
  send(q, 10, padded("reply\n", kText));
  std::vector<std::unique_ptr<Process>> running;
  for (const char* program : {"talker1", "talker2", "talker3"}) {
    Command cmd = command(program);
    cmd.output_path = "/dev/full";
    running.push_back(std::make_unique<Process>(cmd));
    running.back()->write("line\nmore\n");
  }
  for (auto& p : running) {
    ASSERT_TRUE(p->wait_exit(15s)) << p->describe();
    EXPECT_EQ(p->status(), 1) << p->describe();
    EXPECT_NE(p->err().find(": write error on standard output: No space left on device\n"), std::string::npos)
        << p->describe();
  }
}

// ---- with the relay ----

TEST_F(Chat, Talker2AndTalker3ChatThroughTheRelay) {
  Process relay(command("chat_relay"));
  Process talker2(command("talker2"));
  Process talker3(command("talker3"));
  talker2.write("hello from two\n");
  talker3.write("hello from three\n");
  ASSERT_TRUE(talker2.wait_for_output("hello from three\n", 15s)) << talker2.describe() << relay.describe();
  ASSERT_TRUE(talker3.wait_for_output("hello from two\n", 15s)) << talker3.describe();
  talker2.close_stdin();
  talker3.close_stdin();
  ASSERT_TRUE(talker2.wait_exit(10s)) << talker2.describe();
  ASSERT_TRUE(talker3.wait_exit(10s)) << talker3.describe();
  EXPECT_EQ(talker2.out(), "hello from three\n");
  EXPECT_EQ(talker3.out(), "hello from two\n");
  EXPECT_EQ(talker2.status(), 0);
  EXPECT_EQ(talker3.status(), 0);
  relay.kill(SIGINT);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  EXPECT_NE(relay.out().find("q queue: sent type 2 \"hello from three\\n\""), std::string::npos)
      << relay.describe();
  EXPECT_EQ(relay.out().find("took type 10"), std::string::npos) << "the relay leaves type 10 to talker3";
  EXPECT_EQ(relay.status(), 0);
}

TEST_F(Chat, TheRelayServesOneTalker1AfterAnother) {
  Process relay(command("chat_relay"));
  const Result first = run(command("talker1"), "one\ntwo\n", 20s);
  EXPECT_EQ(first.out, "relay heard: one\nrelay heard: two\n") << first.description;
  EXPECT_EQ(first.status, 0);
  ASSERT_TRUE(relay.wait_for_output("was removed", 5s)) << relay.describe();
  const Result second = run(command("talker1"), "three\n", 20s);
  EXPECT_EQ(second.out, "relay heard: three\n") << second.description << relay.describe();
  EXPECT_EQ(second.status, 0);
  EXPECT_FALSE(queue_exists(chat_key_));
  relay.kill(SIGTERM);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
}

TEST_F(Chat, Talker2KeepsWhatItPrintedWhenTheRelayDiesMidConversation) {
  Process relay(command("chat_relay"));
  Process talker3(command("talker3"));
  Process talker2(command("talker2"));
  talker3.write("first from three\n");
  talker2.write("one\ntwo\n");
  ASSERT_TRUE(talker2.wait_for_output("first from three\n", 15s)) << talker2.describe() << relay.describe();
  relay.kill(SIGKILL);
  ASSERT_TRUE(relay.wait_exit(5s));
  // No reply can come now: talker2 waits in its second receive, and what it printed is out.
  ASSERT_TRUE(talker2.wait_blocked_in(SYS_msgrcv, 10s)) << talker2.describe();
  talker2.kill(SIGTERM);
  ASSERT_TRUE(talker2.wait_exit(5s));
  EXPECT_EQ(talker2.out(), "first from three\n");
  EXPECT_EQ(talker2.status(), 128 + SIGTERM);
}

}  // namespace
