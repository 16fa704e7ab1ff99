// Tests of poster and segreader against the real desk queue and segment.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/number.h"
#include "harness.h"

using namespace harness;
using ::testing::HasSubstr;

namespace {

constexpr std::size_t kDeskText = 1024;

// The 1024 text bytes of a desk message: the sender's pid in host order, then the line and
// zeros up to the 1016 bytes of the buffer that travel.
std::string hex(key_t key) { return key_text(key).text; }

long sender_of(const Message& m) {
  long fm = 0;
  std::memcpy(&fm, m.text.data(), sizeof fm);
  return fm;
}

class Desk : public ProgramTest {
 protected:
  void expect_posted(int qid, pid_t pid, std::string_view line) {
    const auto m = receive(qid, 1, kDeskText, 10s);
    ASSERT_TRUE(m.has_value()) << "no message to SERVER carrying "
                               << testing::PrintToString(std::string(line));
    EXPECT_EQ(m->type, 1);
    EXPECT_TRUE(m->text == desk_text(pid, line))
        << "expected " << testing::PrintToString(desk_text(pid, line).substr(0, 40)) << "... got "
        << testing::PrintToString(m->text.substr(0, 40)) << "... (" << m->text.size() << " bytes)";
  }

  // Makes a segment under the desk key and fills it with `content`; -1, having failed the test
  // with the reason, if it cannot (a leftover segment: "shmget: File exists").
  int make_segment(std::size_t size, std::string_view content, int mode = 0666) {
    const int id = shmget(segment_key_, size, IPC_CREAT | IPC_EXCL | mode);
    if (id == -1) {
      ADD_FAILURE() << "shmget: " << std::strerror(errno);
      return -1;
    }
    char* mem = static_cast<char*>(shmat(id, nullptr, 0));
    if (mem == reinterpret_cast<char*>(-1)) {
      ADD_FAILURE() << "shmat: " << std::strerror(errno);
      return -1;
    }
    std::memcpy(mem, content.data(), content.size());
    shmdt(mem);
    return id;
  }

  const key_t queue_key_ = dir_.desk_key();
  const key_t segment_key_ = dir_.segment_key();
};

// ---- poster ----

TEST_F(Desk, PosterPostsEachLineToTheServerSignedWithItsPid) {
  const int qid = open_queue(queue_key_);
  Process p(command("poster"));
  p.write("first line\nsecond\n");
  p.close_stdin();
  expect_posted(qid, p.pid(), "first line\n");
  expect_posted(qid, p.pid(), "second\n");
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(queue_length(qid), 0u) << "nothing more is posted after the end of input";
  EXPECT_TRUE(queue_exists(queue_key_)) << "poster never removes the queue";
}

TEST_F(Desk, PosterDropsLinesWhileTheQueueIsFullAndGoesOnWhenThereIsRoom) {
  const int qid = open_queue(queue_key_);
  set_queue_bytes(qid, 2 * kDeskText);  // room for two messages
  Process p(command("poster"));
  p.write("1\n2\n3\n4\n");
  // Standard input stays open: the refusals show at once, so poster did not wait for room.
  ASSERT_TRUE(p.wait_for_output("client: msg send\nclient: msg send\n", 10s)) << p.describe();
  ASSERT_TRUE(p.wait_input_consumed(10s)) << p.describe();
  EXPECT_EQ(p.out(), "client: msg send\nclient: msg send\n");
  expect_posted(qid, p.pid(), "1\n");
  expect_posted(qid, p.pid(), "2\n");
  p.write("5\n");
  expect_posted(qid, p.pid(), "5\n");
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(), "client: msg send\nclient: msg send\n") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

// A queue removed under poster refuses every later line; poster says so for each, hundreds of
// them, and goes on until its input ends.
TEST_F(Desk, PosterRefusesAloudEveryLineAfterItsQueueIsRemovedUntilItsInputEnds) {
  const int qid = open_queue(queue_key_);
  Process p(command("poster"));
  p.write("before\n");
  expect_posted(qid, p.pid(), "before\n");
  ASSERT_EQ(msgctl(qid, IPC_RMID, nullptr), 0);
  constexpr int kLines = 500;
  std::string lines;
  std::string refusals;
  for (int i = 0; i < kLines; ++i) {
    lines += "after " + std::to_string(i) + "\n";
    refusals += "client: msg send\n";
  }
  p.write(lines);
  ASSERT_TRUE(p.wait_for_output(refusals, 10s)) << "it stopped before its input ended: " << p.describe();
  ASSERT_TRUE(p.wait_input_consumed(10s)) << p.describe();
  EXPECT_EQ(p.status(), -1) << "it ended before its input did: " << p.describe();
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  EXPECT_EQ(p.out(), refusals) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_EQ(p.status(), 0);
}

TEST_F(Desk, TwoPostersAreToldApartBySender) {
  const int qid = open_queue(queue_key_);
  Process a(command("poster"));
  Process b(command("poster"));
  a.write("a1\na2\na3\n");
  b.write("b1\nb2\nb3\n");
  a.close_stdin();
  b.close_stdin();
  ASSERT_TRUE(a.wait_exit(10s)) << a.describe();
  ASSERT_TRUE(b.wait_exit(10s)) << b.describe();
  std::map<long, std::vector<std::string>> by_sender;
  for (int i = 0; i < 6; ++i) {
    const auto m = receive(qid, 1, kDeskText, 5s);
    ASSERT_TRUE(m.has_value());
    by_sender[sender_of(*m)].push_back(m->text.substr(sizeof(long)));
  }
  ASSERT_EQ(by_sender.size(), 2u);
  const auto texts = [](std::initializer_list<const char*> lines) {
    std::vector<std::string> v;
    for (const char* l : lines) v.push_back(padded(l, kDeskText - sizeof(long)));
    return v;
  };
  EXPECT_EQ(by_sender[a.pid()], texts({"a1\n", "a2\n", "a3\n"}));
  EXPECT_EQ(by_sender[b.pid()], texts({"b1\n", "b2\n", "b3\n"}));
}

TEST_F(Desk, PosterFeedsTheDeskServer) {
  dir_.may_remain(dir_.desk_key());
  Process server(command("desk_server"));
  ASSERT_TRUE(server.wait_for_output("waiting for messages", 5s)) << server.describe();
  Process p(command("poster"));
  p.write("hello desk\nno newline");
  p.close_stdin();
  ASSERT_TRUE(p.wait_exit(10s)) << p.describe();
  const std::string from = "desk server: from " + std::to_string(p.pid()) + ": ";
  ASSERT_TRUE(server.wait_for_output(from + "no newline (no newline)\n", 5s)) << server.describe();
  EXPECT_THAT(server.out(), HasSubstr(from + "hello desk\n")) << server.describe();
  server.kill(SIGINT);
  ASSERT_TRUE(server.wait_exit(5s)) << server.describe();
  EXPECT_EQ(server.status(), 0);
}

TEST_F(Desk, PosterLosesNothingOfRandomInput) {
  const int qid = open_queue(queue_key_);
  const std::vector<std::string> pieces = line_pieces(random_input(std::size_t{64} * 1024, 7), 1000);
  Process p(command("poster"));
  // Ten lines at a time fit the queue, so none is refused: each batch must arrive whole, every
  // message exactly the line's text up to its first NUL, in order.
  constexpr std::size_t kBatch = 10;
  for (std::size_t at = 0; at < pieces.size(); at += kBatch) {
    const std::size_t end = std::min(at + kBatch, pieces.size());
    std::string batch;
    for (std::size_t i = at; i < end; ++i) batch += pieces[i];
    p.write(batch);
    if (end == pieces.size()) p.close_stdin();
    ASSERT_TRUE(end == pieces.size() ? p.wait_exit(10s) : p.wait_input_consumed(10s)) << p.describe();
    for (std::size_t i = at; i < end; ++i) {
      SCOPED_TRACE("piece " + std::to_string(i));
      expect_posted(qid, p.pid(), pieces[i].substr(0, pieces[i].find('\0')));
    }
  }
  EXPECT_EQ(p.out(), "") << "nothing was refused";
  EXPECT_EQ(p.status(), 0) << p.describe();
  EXPECT_EQ(queue_length(qid), 0u);
}

// ---- segreader ----

TEST_F(Desk, SegreaderPrintsTheTextOnceAndRemovesTheSegment) {
  const Result w = run(command("seg_writer", {"hello from the writer"}));
  ASSERT_EQ(w.status, 0) << w.description;
  const Result first = run(command("segreader"));
  EXPECT_EQ(first.out, "Data read from memory: hello from the writer\n") << first.description;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_FALSE(segment_exists(segment_key_));
  const Result second = run(command("segreader"));
  EXPECT_EQ(second.out, "") << second.description;
  EXPECT_EQ(second.err, "segreader: no segment of shmfile, 'S' (key " + hex(segment_key_) +
                            "): start the segment writer first\n")
      << second.description;
  EXPECT_EQ(second.status, 1);
}

struct SegmentCase {
  const char* name;
  std::size_t size;
  std::string content;
  std::string printed;
};
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SegreaderText : public Desk, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(SegreaderText, PrintsUpToTheFirstNulAndNeverPastTheSegment) {
  const SegmentCase& c = GetParam();
  ASSERT_NE(make_segment(c.size, c.content), -1);
  const Result r = run(command("segreader"));
  EXPECT_TRUE(r.out == "Data read from memory: " + c.printed + "\n") << r.description;
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_FALSE(segment_exists(segment_key_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegreaderText,
    ::testing::Values(SegmentCase{"Empty", 1024, "", ""},
                      SegmentCase{"NulInside", 1024, std::string("shown\0hidden", 12), "shown"},
                      SegmentCase{"FullWithoutNul", 1024, std::string(1024, 'f'), std::string(1024, 'f')},
                      SegmentCase{"LargerWithoutNul", 4096, std::string(4096, 'g'), std::string(1024, 'g')}),
    CaseName());

TEST_F(Desk, SegreaderLeavesTheTextToAWriterStillAttached) {
  const int id = make_segment(1024, std::string("still here\0", 11));
  ASSERT_NE(id, -1);
  char* mem = static_cast<char*>(shmat(id, nullptr, 0));
  ASSERT_NE(mem, reinterpret_cast<char*>(-1));
  const Result r = run(command("segreader"));
  EXPECT_EQ(r.out, "Data read from memory: still here\n") << r.description;
  EXPECT_FALSE(segment_exists(segment_key_)) << "the removal takes the key away at once";
  EXPECT_STREQ(mem, "still here");
  shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_TRUE(ds.shm_perm.mode & SHM_DEST) << "marked for destruction once the writer detaches";
  shmdt(mem);
}

TEST_F(Desk, SegreaderFailsWithoutAUsableSegment) {
  {
    ASSERT_NE(make_segment(512, "too small"), -1);
    const Result r = run(command("segreader"));
    EXPECT_EQ(r.out, "") << r.description;
    EXPECT_EQ(r.err, "segreader: the segment of shmfile, 'S' (key " + hex(segment_key_) +
                         ") is smaller than 1024 bytes; remove it with ipcrm -M " + hex(segment_key_) + "\n")
        << r.description;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(segment_exists(segment_key_)) << "a segment it could not use is left alone";
  }
}

TEST_F(Desk, SegreaderKeepsTheSegmentWhenItsOutputFails) {
  const std::string text = "the only copy of the text";
  const int id = make_segment(1024, text);
  ASSERT_NE(id, -1);
  Command cmd = command("segreader");
  cmd.output_path = "/dev/full";
  const Result r = run(cmd);
  EXPECT_EQ(r.err, "segreader: write error on standard output: No space left on device\n") << r.description;
  EXPECT_EQ(r.status, 1) << r.description;
  ASSERT_TRUE(segment_exists(segment_key_)) << "a text nobody received must not be destroyed";
  EXPECT_EQ(shmget(segment_key_, 0, 0), id);
  const char* mem = static_cast<const char*>(shmat(id, nullptr, SHM_RDONLY));
  ASSERT_NE(mem, reinterpret_cast<const char*>(-1));
  EXPECT_EQ(std::string(mem, 1024), padded(text, 1024)) << "every byte as it was";
  shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 1u) << "segreader detached; only the test is attached";
  shmdt(mem);
}

TEST_F(Desk, SegreaderAsAnotherUserReadsButCannotRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run segreader as another user";
  dir_.open_to_all();
  ASSERT_NE(make_segment(1024, std::string("owned by root\0", 14)), -1);
  Command cmd = command("segreader");
  cmd.uid = kNobody;
  const Result r = run(cmd);
  EXPECT_EQ(r.out, "Data read from memory: owned by root\n") << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_TRUE(segment_exists(segment_key_)) << "the removal is refused to a non-owner";
}

}  // namespace
