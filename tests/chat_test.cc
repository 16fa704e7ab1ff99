// Tests of talker1, talker2 and talker3 against real queues, with in-test peers and the relay.
// One table of the clients' constants drives what they do alike.
#include <signal.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients.h"
#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr std::size_t kText = 100;
using Client = ChatClient;

class Chat : public ProgramTest {
 protected:
  // Expects the next message of `type` to be exactly `text` with zeros to 100 bytes.
  void expect_sent(int qid, long type, std::string_view text, Clock::duration timeout = 15s) {
    const auto m = receive(qid, type, kText, timeout);
    ASSERT_TRUE(m.has_value()) << "no type-" << type << " message carrying "
                               << testing::PrintToString(std::string(text))
                               << "; on the queue: " << describe_queue(qid);
    EXPECT_EQ(m->text, padded(text, kText)) << "type " << type;
  }

  const key_t chat_key_ = dir_.chat_key();
  const key_t q_key_ = dir_.q_key();
};

class Clients : public Chat, public ::testing::WithParamInterface<Client> {
 protected:
  const Client& client() const { return GetParam(); }
  key_t key() const { return (dir_.*client().key)(); }
  int queue() { return open_queue(key()); }
};

INSTANTIATE_TEST_SUITE_P(All, Clients, ::testing::ValuesIn(kChatClients),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Clients, SendsItsTypeAndPrintsOnlyItsOwnType) {
  const Client& c = client();
  const int qid = queue();
  // Decoys of every other type come first: a client that took them would print them.
  std::size_t decoys = 0;
  for (const long type : {1L, 2L, 3L, 10L, 11L}) {
    if (type == c.receive_type || type == c.send_type) continue;
    send(qid, type, padded("decoy\n", kText));
    ++decoys;
  }
  send(qid, c.receive_type, padded(std::string(99, 'y'), kText));  // 99 characters and the NUL
  send(qid, c.receive_type, std::string(100, 'z'));                // 100 bytes, no NUL
  Process p(command(c.name));
  p.write("hello\nsecond\n");
  p.close_stdin();
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, c.send_type, "hello\n"));
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, c.send_type, "second\n"));
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), std::string(99, 'y') + std::string(100, 'z')) << p.describe();
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.status(), 0);
  if (c.removes_queue) {
    EXPECT_FALSE(queue_exists(key())) << "the queue goes, decoys and all";
  } else {
    EXPECT_EQ(queue_length(qid), decoys) << "the decoys stay";
  }
}

TEST_P(Clients, PausesItsTimeInEveryPass) {
  const Client& c = client();
  const int qid = queue();
  for (int i = 0; i < 3; ++i) send(qid, c.receive_type, padded("ok\n", kText));
  Process p(command(c.name));
  // Each pass reads a line, sends it, pauses, takes its waiting reply and prints it. A line is
  // written only once the program waits in its read, and the clock starts before the write, so
  // the program's pause lies wholly between the start and the moment the test has seen the
  // reply printed and the program back in its read: a test that wakes late only makes the
  // interval longer. The lower bound is the pause itself; the upper one leaves room for a
  // loaded machine and still tells one pause from a second more.
  // While the program sleeps in its pause, the reply still waits and nothing of the pass is
  // printed: looked at between two looks that both find it asleep, so a look that came too
  // late to tell is skipped, and most must tell.
  std::string printed;
  std::size_t waiting = 3;
  int told = 0;
  for (const char* line : {"1\n", "2\n", "3\n"}) {
    ASSERT_TRUE(p.wait_input_consumed(10s)) << "not waiting for line " << line << p.describe();
    const auto start = Clock::now();
    p.write(line);
    const auto sent = receive(qid, c.send_type, kText, 15s);
    ASSERT_TRUE(sent.has_value()) << "no line " << line << p.describe();
    EXPECT_EQ(sent->text, padded(line, kText));
    if (p.wait_blocked_in(SYS_clock_nanosleep, c.pause)) {
      const std::size_t length = queue_length(qid);
      const bool shown = p.wait_for_output(printed + "ok\n", 0s);
      if (p.blocked_in(SYS_clock_nanosleep)) {
        ++told;
        EXPECT_EQ(length, waiting) << "the reply was taken before the pause ended";
        EXPECT_FALSE(shown) << "printed before the pause ended\n" << p.describe();
      }
    }
    ASSERT_TRUE(p.wait_for_output(printed + "ok\n", c.pause + 10s)) << p.describe();
    ASSERT_TRUE(p.wait_input_consumed(10s)) << p.describe();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.pause - 5ms) << "pass " << line;
    EXPECT_LT(took, c.pause + 1s * slowdown()) << "pass " << line;
    printed += "ok\n";
    --waiting;
  }
  EXPECT_GE(told, 2) << "too few looks fell inside a pause to tell anything";
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), "ok\nok\nok\n") << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
}

TEST_P(Clients, PrintsOnlyWhatEachReplyCarried) {
  const Client& c = client();
  const int qid = queue();
  // A long reply, then replies of a few bytes without a NUL and of no bytes at all: none of them
  // may show what the long one left in the receive record.
  send(qid, c.receive_type, std::string(99, 'y') + '\0');
  send(qid, c.receive_type, "ok\n");
  send(qid, c.receive_type, "");
  send(qid, c.receive_type, std::string("ab\0cd", 5));
  Process p(command(c.name));
  p.write("1\n2\n3\n4\n");
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(30s)) << p.describe();
  EXPECT_EQ(p.out(), std::string(99, 'y') + "ok\nab") << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_P(Clients, PrintsTheFailureLineWhenAReplyIsTooLong) {
  const Client& c = client();
  const int qid = queue();
  send(qid, c.receive_type, padded("good\n", kText));
  send(qid, c.receive_type, std::string(101, 'L'));  // one byte too long: never taken
  Process p(command(c.name));
  // The input stays open, so each failure line must show before the next line is sent. Two
  // passes of talker3 take 6 s; the deadline leaves room for valgrind on a busy machine.
  p.write("a\nb\n");
  ASSERT_TRUE(p.wait_for_output(std::string("good\n") + c.receive_failed, 20s)) << p.describe();
  ASSERT_TRUE(p.wait_blocked_in(SYS_read, 5s)) << p.describe();
  EXPECT_EQ(p.out(), std::string("good\n") + c.receive_failed) << p.describe();
  const auto stays = receive(qid, c.receive_type, 101, 0s);
  ASSERT_TRUE(stays.has_value()) << "the long reply stays on the queue";
  EXPECT_EQ(stays->text, std::string(101, 'L'));
  send(qid, c.receive_type, stays->text);
  p.write("c\n");
  ASSERT_TRUE(p.wait_for_output(std::string("good\n") + c.receive_failed + c.receive_failed, 10s))
      << p.describe();
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), std::string("good\n") + c.receive_failed + c.receive_failed) << p.describe();
  EXPECT_EQ(p.err(), "") << "a fixed failure line is all that is said";
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(queue_exists(key()), !c.removes_queue);
}

TEST_P(Clients, WaitsWhileTheQueueIsFull) {
  const Client& c = client();
  const int qid = queue();
  set_queue_bytes(qid, kText);
  send(qid, 99, std::string(kText, 'f'));  // the queue is now full
  Process p(command(c.name));
  p.write("waiting line\n");
  p.close_stdin();
  ASSERT_TRUE(p.wait_blocked_in(SYS_msgsnd, 10s)) << p.describe();
  ASSERT_TRUE(receive(qid, 99, kText, 1s).has_value());
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, c.send_type, "waiting line\n"));
  send(qid, c.receive_type, padded("answer\n", kText));
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), "answer\n") << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_P(Clients, ReportsAQueueRemovedWhileItWaitsAndGoesOn) {
  const Client& c = client();
  const int qid = queue();
  Process p(command(c.name));
  p.write("first\n");
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, c.send_type, "first\n"));
  ASSERT_TRUE(p.wait_blocked_in(SYS_msgrcv, 10s)) << p.describe();
  ASSERT_EQ(msgctl(qid, IPC_RMID, nullptr), 0);
  // The input stays open: the failure line shows before the next line is read.
  ASSERT_TRUE(p.wait_for_output(c.receive_failed, 5s)) << p.describe();
  ASSERT_TRUE(p.wait_blocked_in(SYS_read, 5s)) << p.describe();
  p.write("second\n");
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(15s)) << p.describe();
  EXPECT_EQ(p.out(), std::string(c.receive_failed) + c.send_failed + c.receive_failed) << p.describe();
  EXPECT_EQ(p.err(), "") << "a fixed failure line is all that is said";
  EXPECT_EQ(p.status(), 0);
}

TEST_P(Clients, ShowsEachReplyAsItArrivesOnAPipe) {
  const Client& c = client();
  const int qid = queue();
  send(qid, c.receive_type, padded("first reply\n", kText));
  Process p(command(c.name));
  p.write("one\ntwo\n");
  // The second pass waits for a reply that is not there yet, so the first must already show.
  ASSERT_TRUE(p.wait_for_output("first reply\n", 10s)) << p.describe();
  send(qid, c.receive_type, padded("second reply\n", kText));
  ASSERT_TRUE(p.wait_for_output("second reply\n", 10s)) << p.describe();
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.status(), 0);
}

// A client that runs until its input ends, for hundreds of passes with its clock sped up: every
// line goes out whole and in order, every reply is printed in order, and nothing is sent once
// the input has ended. A count a fault could stop at lies far below.
class Endless : public Chat, public ::testing::WithParamInterface<Client> {};
INSTANTIATE_TEST_SUITE_P(Clients, Endless, ::testing::ValuesIn([] {
                           std::vector<Client> v;
                           for (const Client& c : kChatClients)
                             if (c.passes == 0) v.push_back(c);
                           return v;
                         }()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Endless, RunsHundredsOfPassesAndLosesNothing) {
  const Client& c = GetParam();
  const std::vector<std::string> fast = sped_up(1000);
  if (fast.empty()) GTEST_SKIP() << "the clock cannot be sped up around another machine's programs";
  const int qid = open_queue((dir_.*c.key)());
  constexpr int kPasses = 400;
  Command cmd = command(c.name);
  cmd.env = fast;
  Process p(cmd);
  std::string input;
  for (int i = 0; i < kPasses; ++i) input += "line " + std::to_string(i) + "\n";
  p.write(input);
  p.close_stdin();
  std::string replies;
  for (int i = 0; i < kPasses; ++i) {
    const auto line = receive(qid, c.send_type, kText, 5s);
    ASSERT_TRUE(line.has_value()) << "no line in pass " << i + 1 << ": " << p.describe();
    ASSERT_EQ(line->text, padded("line " + std::to_string(i) + "\n", kText)) << "pass " << i + 1;
    const std::string reply = "reply " + std::to_string(i) + "\n";
    send(qid, c.receive_type, padded(reply, kText));
    replies += reply;
  }
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(), replies) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0) << p.describe();
  EXPECT_EQ(queue_length(qid), 0u) << "sent after its input ended: " << describe_queue(qid);
}

// ---- talker1 alone ----

TEST_F(Chat, Talker1RunsFivePassesThenRemovesItsQueue) {
  const int qid = open_queue(chat_key_);
  for (int i = 1; i <= 6; ++i) send(qid, 1, padded("reply " + std::to_string(i) + "\n", kText));
  Process p(command("talker1"));
  p.write("one\ntwo\nthree\nfour\nfive\nsix\n");
  for (const char* line : {"one\n", "two\n", "three\n", "four\n", "five\n"}) {
    ASSERT_NO_FATAL_FAILURE(expect_sent(qid, 10, line));
  }
  // Standard input stays open with a sixth line waiting: the fifth pass ends the program.
  ASSERT_TRUE(p.wait_exit(20s)) << p.describe();
  EXPECT_EQ(p.out(), "reply 1\nreply 2\nreply 3\nreply 4\nreply 5\n") << p.describe();
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.status(), 0);
  EXPECT_FALSE(queue_exists(chat_key_)) << "talker1 removes its queue at the end";
}

// A stop signal at any wait of a pass: talker1 keeps what it printed, removes its queue, so
// that no reply to this run's lines waits for the next talker1, and ends by that signal.
struct StopCase {
  const char* name;
  int signal;
  long waits_in;  // the call it waits in when the signal comes, in its second pass
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class Talker1Stop : public Chat, public ::testing::WithParamInterface<StopCase> {};
INSTANTIATE_TEST_SUITE_P(Signals, Talker1Stop,
                         ::testing::Values(StopCase{"IntWhileReading", SIGINT, SYS_read},
                                           StopCase{"TermWhilePausing", SIGTERM, SYS_clock_nanosleep},
                                           StopCase{"HupWhileReceiving", SIGHUP, SYS_msgrcv},
                                           StopCase{"IntWhileReceiving", SIGINT, SYS_msgrcv}),
                         CaseName());

TEST_P(Talker1Stop, RemovesItsQueueAndEndsByTheSignal) {
  const int qid = open_queue(chat_key_);
  send(qid, 1, padded("first reply\n", kText));
  Process p(command("talker1"));
  p.write("one\n");
  ASSERT_TRUE(p.wait_for_output("first reply\n", 10s)) << p.describe();
  if (GetParam().waits_in != SYS_read) p.write("two\n");
  ASSERT_TRUE(p.wait_blocked_in(GetParam().waits_in, 10s)) << p.describe();
  p.kill(GetParam().signal);
  ASSERT_TRUE(p.wait_exit(5s)) << p.describe();
  EXPECT_EQ(p.status(), 128 + GetParam().signal) << p.describe();
  EXPECT_EQ(p.out(), "first reply\n") << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_FALSE(queue_exists(chat_key_)) << "the queue stays behind after the signal";
}

// A reader that goes (`talker1 | head -c 5`) ends talker1 by SIGPIPE, as it would any program,
// and its queue goes with it; the relay waits for the next talker1.
TEST_F(Chat, Talker1EndsBySigpipeWhenItsReaderGoesAndRemovesItsQueue) {
  Process relay(command("chat_relay"));
  ASSERT_TRUE(relay.wait_for_output("serving", 5s)) << relay.describe();
  const std::string line = std::string("printf 'one\\ntwo\\nthree\\n' | '") + bin("talker1") +
                           "' | head -c 5; echo \" ${PIPESTATUS[1]}\"";
  const Result r = run(command("/bin/bash", {"-c", line}), "", 30s);
  EXPECT_EQ(r.out, "relay 141\n") << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_FALSE(queue_exists(chat_key_)) << "the queue stays behind after SIGPIPE";
  EXPECT_TRUE(relay.wait_for_output("waiting for a new one", 5s)) << relay.describe();
  relay.kill(SIGTERM);
  ASSERT_TRUE(relay.wait_exit(5s)) << relay.describe();
  EXPECT_EQ(relay.status(), 0) << relay.describe();
  EXPECT_EQ(relay.err(), "") << relay.describe();
}

// Started in the background by a shell, with SIGINT ignored, talker1 leaves it ignored: the
// Ctrl-C meant for the foreground job does not end it; SIGTERM still does, queue and all.
TEST_F(Chat, Talker1KeepsASigintIgnoredAtItsStart) {
  Command cmd = command("talker1");
  cmd.ignore_sigint = true;
  Process p(cmd);
  ASSERT_TRUE(p.wait_input_consumed(10s)) << p.describe();
  ASSERT_TRUE(queue_exists(chat_key_));
  p.kill(SIGINT);
  p.write("one\n");  // it goes on: reads the line, sends it and pauses
  ASSERT_TRUE(p.wait_blocked_in(SYS_clock_nanosleep, 10s)) << p.describe();
  EXPECT_TRUE(queue_exists(chat_key_)) << "an ignored SIGINT removed the queue";
  p.kill(SIGTERM);
  ASSERT_TRUE(p.wait_exit(5s)) << p.describe();
  EXPECT_EQ(p.status(), 128 + SIGTERM) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_FALSE(queue_exists(chat_key_));
}

TEST_F(Chat, Talker1LeavesAnotherUsersQueueItMayNotRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run talker1 as another user";
  dir_.open_to_all();
  const int qid = open_queue(chat_key_);  // root's, open to all
  send(qid, 1, padded("reply\n", kText));
  Command cmd = command("talker1");
  cmd.uid = kNobody;
  const Result r = run(cmd, "line\n");
  EXPECT_EQ(r.out, "reply\n") << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_TRUE(queue_exists(chat_key_)) << "the removal is refused to a non-owner, silently";
  ASSERT_NO_FATAL_FAILURE(expect_sent(qid, 10, "line\n"));
}

// ---- with the relay ----

TEST_F(Chat, Talker2AndTalker3ChatThroughTheRelay) {
  dir_.may_remain(q_key_);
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
  EXPECT_THAT(relay.out(), HasSubstr("q queue: sent type 2 \"hello from three\\n\"")) << relay.describe();
  EXPECT_THAT(relay.out(), Not(HasSubstr("took type 10"))) << "the relay leaves type 10 to talker3";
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
  dir_.may_remain(q_key_);
  Process relay(command("chat_relay"));
  Process talker3(command("talker3"));
  Process talker2(command("talker2"));
  talker3.write("first from three\n");
  talker2.write("one\ntwo\n");
  ASSERT_TRUE(talker2.wait_for_output("first from three\n", 15s)) << talker2.describe() << relay.describe();
  relay.kill(SIGKILL);
  ASSERT_TRUE(relay.wait_exit(5s));
  // talker3's second line now finds no relay: it stays on the queue as type 3, where a live relay
  // would have passed it on to talker2.
  const int qid = open_queue(q_key_);
  talker3.write("second from three\n");
  // Its second pass has sent the line once it pauses.
  ASSERT_TRUE(talker3.wait_for_output("one\n", 15s)) << talker3.describe();
  ASSERT_TRUE(talker3.wait_blocked_in(SYS_clock_nanosleep, 10s)) << talker3.describe();
  EXPECT_THAT(describe_queue(qid), HasSubstr("type 3, 100 bytes \"second from three\\n"));
  // talker2 waits in its second receive, and what it printed is out.
  ASSERT_TRUE(talker2.wait_blocked_in(SYS_msgrcv, 10s)) << talker2.describe();
  talker2.kill(SIGTERM);
  ASSERT_TRUE(talker2.wait_exit(5s));
  EXPECT_EQ(talker2.out(), "first from three\n");
  EXPECT_EQ(talker2.status(), 128 + SIGTERM);
}

}  // namespace
