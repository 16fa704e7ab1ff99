// Tests of ipc_peek: what it shows of each kind of queue and of the segment, that a peek
// changes nothing, and how it says what it cannot show.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <pty.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/number.h"
#include "harness.h"

using namespace harness;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// A desk record's text as poster hands it to the queue: the sender's pid, then the line,
// NUL-padded to 1024 bytes in all.
struct Shown {
  long type;
  std::string text;
  std::string line;  // what ipc_peek shows of it, after the position
};

struct QueueCase {
  const char* name;
  const char* key_file;  // made by the test unless the workspace has it
  char id;
  std::vector<Shown> messages;
};

const QueueCase kQueues[] = {
    {"ChatQueue",
     "chat",
     'A',
     {{10, padded("one\n", 100), "type 10 (for the relay)  100 bytes  \"one\\n\""},
      {1, padded("relay heard: one\n", 100), "type 1 (for talker1)  100 bytes  \"relay heard: one\\n\""},
      {7, padded("odd", 100), "type 7 (for no one of ours)  100 bytes  \"odd\""}}},
    {"QQueue",
     "q",
     'A',
     {{3, padded("from talker3\n", 100), "type 3 (for the relay)  100 bytes  \"from talker3\\n\""},
      {2, padded("to talker2\n", 100), "type 2 (for talker2)  100 bytes  \"to talker2\\n\""},
      {10, padded(std::string("hi\0zz", 5), 100),
       "type 10 (for talker3)  100 bytes  \"hi\", and 2 other bytes behind its NUL"}}},
    {"DeskQueue",
     ".",
     'M',
     {{1, desk_text(4242, "Good morning, desk\n"),
       "type 1 (to SERVER)  1024 bytes  from pid 4242  \"Good morning, desk\\n\""},
      {4, desk_text(7, "\t\xe2\x82\xac\x1b[2J\xc2\x9b\x7f"),
       "type 4 (to WRITER)  1024 bytes  from pid 7  \"\\t\xe2\x82\xac\\x1b[2J\\xc2\\x9b\\x7f\""}}},
    {"OtherQueue",
     "other",
     'Z',
     {{99, std::string("a\0b\"\\\xff\n", 7), "type 99  7 bytes  \"a\\0b\\\"\\\\\\xff\\n\""},
      {1, "", "type 1  0 bytes  \"\""}}},
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class PeekQueue : public ProgramTest, public ::testing::WithParamInterface<QueueCase> {
 protected:
  // Makes the case's queue, empty. A foreign queue stands under a file of the test's own with
  // an id no program uses: made with IPC_EXCL, so that it is surely the test's, under a new file
  // while a stranger's object holds the key.
  int make_queue() {
    const QueueCase& c = GetParam();
    if (std::string(c.key_file) != "other") {
      key_ = key_of(dir_.file(c.key_file), c.id);
      file_ = c.key_file;
      return open_queue(key_);
    }
    for (int n = 0; n < 100; ++n) {
      file_ = "other" + std::to_string(n);
      key_ = key_of(dir_.write(file_, ""), c.id);
      const int qid = msgget(key_, IPC_CREAT | IPC_EXCL | 0666);
      if (qid != -1) {
        foreign_ = qid;
        return qid;
      }
    }
    ADD_FAILURE() << "no free key for a foreign queue";
    return -1;
  }
  ~PeekQueue() override {
    if (foreign_ != -1) msgctl(foreign_, IPC_RMID, nullptr);
  }
  key_t key_ = -1;
  std::string file_;
  int foreign_ = -1;
};

TEST_P(PeekQueue, ShowsTheHeaderAndEachMessageAsItsRecord) {
  const int qid = make_queue();
  ASSERT_NE(qid, -1);
  const key_t key = key_;
  std::size_t bytes = 0;
  for (const Shown& m : GetParam().messages) {
    send(qid, m.type, m.text);
    bytes += m.text.size();
  }
  const Result r = run(command("ipc_peek", {"q", file_, std::string(1, GetParam().id)}));
  ASSERT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  char head[160];
  std::snprintf(head, sizeof head, "queue of %s, '%c' (key %s, id %d): owner ", file_.c_str(), GetParam().id,
                key_text(key).text, qid);
  EXPECT_THAT(r.out, StartsWith(head)) << r.description;
  msqid_ds ds{};
  ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
  const std::string count = std::to_string(GetParam().messages.size()) + " messages, " +
                            std::to_string(bytes) + " of " + std::to_string(ds.msg_qbytes) +
                            " bytes; last send: pid " + std::to_string(getpid()) + ", ";
  EXPECT_THAT(r.out, ContainsRegex(", mode 0666, " + count + "[-0-9]+ [:0-9]+; last receive: none\n"))
      << r.description;
  std::string listed;
  for (std::size_t i = 0; i < GetParam().messages.size(); ++i)
    listed += "#" + std::to_string(i + 1) + "  " + GetParam().messages[i].line + "\n";
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), listed) << r.description;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeekQueue, ::testing::ValuesIn(kQueues), CaseName());

class Peek : public ProgramTest {};

struct Stat {
  msqid_ds ds{};
  bool operator==(const Stat& o) const {
    return ds.msg_qnum == o.ds.msg_qnum && ds.msg_cbytes == o.ds.msg_cbytes &&
           ds.msg_lspid == o.ds.msg_lspid && ds.msg_lrpid == o.ds.msg_lrpid &&
           ds.msg_stime == o.ds.msg_stime && ds.msg_rtime == o.ds.msg_rtime && ds.msg_ctime == o.ds.msg_ctime;
  }
};
Stat stat_of(int qid) {
  Stat s;
  EXPECT_EQ(msgctl(qid, IPC_STAT, &s.ds), 0) << std::strerror(errno);
  return s;
}

TEST_F(Peek, ChangesNothingOnTheQueueNorInTheSegment) {
  const int qid = open_queue(dir_.q_key());
  const std::vector<Message> sent = {{3, padded("first\n", 100)},
                                     {2, padded("second\n", 100)},
                                     {10, padded("third\n", 100)},
                                     {3, padded("fourth\n", 100)}};
  for (const Message& m : {Message{5, "taken"}}) send(qid, m.type, m.text);
  for (const Message& m : sent) send(qid, m.type, m.text);
  // One taken, so that the queue has a receive time and a last receiver to keep.
  ASSERT_TRUE(receive(qid, 5, 100, 1s).has_value());
  const Stat before = stat_of(qid);
  ASSERT_NE(before.ds.msg_rtime, 0);
  for (int i = 0; i < 2; ++i) {
    const Result r = run(command("ipc_peek", {"q", "q", "A"}));
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, EndsWith("#4  type 3 (for the relay)  100 bytes  \"fourth\\n\"\n")) << r.description;
  }
  EXPECT_TRUE(stat_of(qid) == before) << "the peek changed the queue's counts, pids or times";
  for (const Message& m : sent) {
    const auto got = receive(qid, 0, 100, 1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, m.type);
    EXPECT_EQ(got->text, m.text);
  }

  const Result written = run(command("seg_writer", {"Text left for the reader"}));
  ASSERT_EQ(written.status, 0) << written.description;
  const int sid = shmget(dir_.segment_key(), 0, 0);
  ASSERT_NE(sid, -1);
  const Result r = run(command("ipc_peek", {"m", "shmfile", "S"}));
  ASSERT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  char head[120];
  std::snprintf(head, sizeof head, "segment of shmfile, 'S' (key %s, id %d): owner ",
                key_text(dir_.segment_key()).text, sid);
  EXPECT_THAT(r.out, StartsWith(head)) << r.description;
  EXPECT_THAT(r.out,
              ContainsRegex(", mode 0666, 1024 bytes, 0 attached; made by pid [0-9]+; last attach: pid "
                            "[0-9]+, [-0-9]+ [:0-9]+\ntext  \"Text left for the reader\"\n$"))
      << r.description;
  shmid_ds ds{};
  ASSERT_EQ(shmctl(sid, IPC_STAT, &ds), 0) << "the peek removed the segment";
  EXPECT_EQ(ds.shm_nattch, 0u);
  const Result again = run(command("segreader"));
  EXPECT_EQ(again.out, "Data read from memory: Text left for the reader\n") << again.description;
}

TEST_F(Peek, CutsALongTextToTheWidthAndSaysItsLength) {
  const int qid = open_queue(dir_.chat_key());
  send(qid, 10, padded(std::string(99, 'x'), 100));
  for (const int columns : {70, 80, 200}) {
    Command cmd = command("ipc_peek", {"q", "chat", "A"});
    cmd.env = {"COLUMNS=" + std::to_string(columns)};
    const Result r = run(cmd);
    ASSERT_EQ(r.status, 0) << r.description;
    const std::string line = r.out.substr(r.out.find('\n') + 1);
    EXPECT_THAT(line, StartsWith("#1  type 10 (for the relay)  100 bytes  \"xxx")) << r.description;
    EXPECT_LE(line.size() - 1, static_cast<std::size_t>(columns)) << line;
    if (columns < 150) {
      EXPECT_THAT(line, EndsWith("...\" (99 bytes)\n")) << line;
    } else {
      EXPECT_THAT(line, EndsWith("  \"" + std::string(99, 'x') + "\"\n")) << line;
    }
  }
}

// The characters that move or break what a terminal shows, by Unicode's own lists (Debian's
// unicode-data): every Bidi_Control of PropList.txt, and every line and paragraph separator (Zl,
// Zp) of UnicodeData.txt.
std::vector<unsigned> characters_that_move_text() {
  constexpr const char* kUnicode = "/usr/share/unicode/";
  std::vector<unsigned> found;
  std::ifstream props(std::string(kUnicode) + "PropList.txt");
  EXPECT_TRUE(props) << kUnicode << "PropList.txt: install unicode-data (scripts/lib.sh ipctalk_need tests)";
  for (std::string line; std::getline(props, line);) {
    // "200E..200F    ; Bidi_Control # Cf   [2] LEFT-TO-RIGHT MARK..RIGHT-TO-LEFT MARK"
    const std::size_t semi = line.find(';');
    if (semi == std::string::npos || line.compare(semi, 15, "; Bidi_Control ") != 0) continue;
    const unsigned first = std::stoul(line, nullptr, 16);
    const std::size_t dots = line.find("..");
    const unsigned last = dots < semi ? std::stoul(line.substr(dots + 2), nullptr, 16) : first;
    for (unsigned cp = first; cp <= last; ++cp) found.push_back(cp);
  }
  std::ifstream data(std::string(kUnicode) + "UnicodeData.txt");
  EXPECT_TRUE(data) << kUnicode << "UnicodeData.txt: install unicode-data";
  for (std::string line; std::getline(data, line);) {
    // "2028;LINE SEPARATOR;Zl;0;WS;;;;;N;;;;;"
    const std::size_t name_end = line.find(';', line.find(';') + 1);
    if (name_end == std::string::npos) continue;
    const std::string category = line.substr(name_end + 1, 3);
    if (category == "Zl;" || category == "Zp;") found.push_back(std::stoul(line, nullptr, 16));
  }
  return found;
}

std::string utf8(unsigned cp) {
  std::string s;
  if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  }
  s += static_cast<char>(0x80 | (cp & 0x3f));
  return s;
}

// Each of them, in a message between two words, reaches the output as its escaped bytes in the
// listing, as U+FFFD for each of its bytes in the JSON's text, and never as itself.
TEST_F(Peek, EscapesEveryCharacterThatMovesOrBreaksText) {
  const std::vector<unsigned> characters = characters_that_move_text();
  // Unicode 15 has twelve bidirectional controls and two separators; a list read wrong is shorter.
  ASSERT_GE(characters.size(), 14u);
  const int qid = open_queue(dir_.q_key());
  for (const unsigned cp : characters) send(qid, 1, "left" + utf8(cp) + "right");
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"q", "--id", std::to_string(qid)};
    if (json) args.insert(args.begin(), "--json");
    const Result r = run(command("ipc_peek", args));
    ASSERT_EQ(r.status, 0) << r.description;
    for (const unsigned cp : characters) {
      std::string escaped;
      char hex[8];
      for (const char c : utf8(cp)) {
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        escaped += json ? "\\ufffd" : hex;
      }
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", cp);
      EXPECT_THAT(r.out, ::testing::HasSubstr("left" + escaped + "right")) << name << "\n" << r.description;
      EXPECT_EQ(r.out.find(utf8(cp)), std::string::npos) << name << " shown raw\n" << r.description;
    }
  }
}

TEST_F(Peek, SaysTheQueueChangedOrWentWhileItLooked) {
  // More messages than their lines fit in the output pipe: ipc_peek, copying them one by one,
  // blocks in a write partway through, while the test takes every message, or removes the queue.
  constexpr std::size_t kMessages = 5000;
  for (const bool remove : {false, true}) {
    const int qid = open_queue(dir_.chat_key());
    for (std::size_t i = 0; i < kMessages; ++i) send(qid, 1, "x");
    ASSERT_EQ(queue_length(qid), kMessages);
    Process peek(command("ipc_peek", {"--copy", "q", "chat", "A"}));
    ASSERT_TRUE(peek.wait_blocked_in(SYS_write, 10s)) << peek.describe();
    if (remove) {
      ASSERT_EQ(msgctl(qid, IPC_RMID, nullptr), 0) << std::strerror(errno);
    } else {
      for (std::size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(receive(qid, 0, 100, 1s).has_value());
    }
    ASSERT_TRUE(peek.wait_exit(20s)) << peek.describe();
    EXPECT_EQ(peek.status(), 0) << peek.describe();
    EXPECT_EQ(peek.err(), "") << peek.describe();
    const std::string& out = peek.out();
    const std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    ASSERT_GE(lines, 3u) << out.substr(0, 500);
    const std::size_t copied = lines - 2;  // the header and the closing line
    EXPECT_LT(copied, kMessages);
    const std::string said = remove ? "the queue was removed during the peek"
                                    : "the queue changed during the peek: 5000 messages at the start, 0 now";
    EXPECT_THAT(out, EndsWith("\n" + said + "; shown: the " + std::to_string(copied) + " copied\n"));
    remove_queue(dir_.chat_key());
  }
}

TEST_F(Peek, SaysPlainlyWhatItCannotShow) {
  const int qid = open_queue(dir_.q_key());
  send(qid, 3, padded("kept\n", 100));
  char q[80];
  std::snprintf(q, sizeof q, "q, 'A' (key %s", key_text(dir_.q_key()).text);

  // A kernel without MSG_COPY: the header, then the reason.
  Command no_copy = command("no_msg_copy", {bin("ipc_peek"), "q", "q", "A"});
  const Result r = run(no_copy);
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_THAT(r.out, StartsWith(std::string("queue of ") + q)) << r.description;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.description;
  EXPECT_EQ(
      r.err,
      "ipc_peek: this kernel cannot copy a message without taking it (msgrcv with MSG_COPY: Function not "
      "implemented); the header above is all that can be shown\n")
      << r.description;
  EXPECT_EQ(queue_length(qid), 1u);

  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  char segment[80];
  std::snprintf(segment, sizeof segment, "shmfile, 'S' (key %s", key_text(dir_.segment_key()).text);
  char chat[80];
  std::snprintf(chat, sizeof chat, "chat, 'A' (key %s", key_text(dir_.chat_key()).text);
  const Case cases[] = {
      {{"q", "chat", "A"},
       std::string("ipc_peek: queue of ") + chat +
           "): no queue stands under this key; the first program that uses it makes it\n",
       1},
      {{"q", "nosuch", "A"},
       "ipc_peek: key file nosuch: No such file or directory (looked in " + dir_.path() + ";",
       1},
      {{"m", "shmfile", "S"},
       std::string("ipc_peek: segment of ") + segment +
           "): no segment stands under this key (start the segment writer first)\n",
       1},
      // Wrong arguments: which one, and why, then the usage.
      {{}, "ipc_peek: say which object: q (a queue) or m (the segment), and how it is named\nusage: ", 2},
      {{"q", "q"},
       "ipc_peek: too few arguments after 'q'\nusage: ipc_peek [--json] [-n COUNT] [--copy|--walk] q|m PATH "
       "ID\n",
       2},
      {{"x", "q", "A"},
       "ipc_peek: the first argument must be q (a queue) or m (a segment), not 'x'\nusage: ",
       2},
      {{"q", "q", "AB"}, "ipc_peek: the project id must be one character, not 'AB'\nusage: ", 2},
      {{"q", "q", "A", "more"}, "ipc_peek: too many arguments, from 'more'\nusage: ", 2},
      {{"q", "--id", "5x"}, "ipc_peek: --id takes a whole number, not '5x'\nusage: ", 2},
      {{"q", "--id", "-1"}, "ipc_peek: --id takes a whole number, not '-1'\nusage: ", 2},
      // Digits only, within an int: no sign, blank or overflow.
      {{"q", "--id", "+5"}, "ipc_peek: --id takes a whole number, not '+5'\nusage: ", 2},
      {{"q", "--id", " 5"}, "ipc_peek: --id takes a whole number, not ' 5'\nusage: ", 2},
      {{"q", "--id", "2147483648"}, "ipc_peek: --id takes a whole number, not '2147483648'\nusage: ", 2},
      {{"q", "--id", ""}, "ipc_peek: --id takes a whole number, not ''\nusage: ", 2},
      {{"q", "--key", "0xzz"},
       "ipc_peek: --key takes a hexadecimal number (as ipcs shows it), not '0xzz'\n",
       2},
      // Hexadecimal digits within 32 bits, with one 0x at most.
      {{"q", "--key", "0x0x41"},
       "ipc_peek: --key takes a hexadecimal number (as ipcs shows it), not '0x0x41'\n",
       2},
      {{"q", "--key", "100000000"},
       "ipc_peek: --key takes a hexadecimal number (as ipcs shows it), not '100000000'\n",
       2},
      {{"q", "--key", "0x"}, "ipc_peek: --key takes a hexadecimal number (as ipcs shows it), not '0x'\n", 2},
      {{"q", "--key", "-41"},
       "ipc_peek: --key takes a hexadecimal number (as ipcs shows it), not '-41'\n",
       2},
      {{"q", "--key", "41 "},
       "ipc_peek: --key takes a hexadecimal number (as ipcs shows it), not '41 '\n",
       2},
      {{"q", "--bogus", "1"}, "ipc_peek: unknown option '--bogus'\nusage: ", 2},
      {{"q", "--key", "0"},
       "ipc_peek: key 0 is IPC_PRIVATE, which names no object (a private one is named by --id), not "
       "'0'\nusage: ",
       2},
      {{"m", "--key", "0x00000000"},
       "ipc_peek: key 0 is IPC_PRIVATE, which names no object (a private one is named by --id), not "
       "'0x00000000'\nusage: ",
       2},
      {{"q", "--key", "\x1b]0;x\x07"},
       "ipc_peek: --key takes a hexadecimal number (as ipcs shows it), not '\\x1b]0;x\\x07'\n",
       2},
  };
  for (const Case& c : cases) {
    const Result bad = run(command("ipc_peek", c.args));
    EXPECT_EQ(bad.status, c.status) << bad.description;
    EXPECT_EQ(bad.out, "") << bad.description;
    EXPECT_THAT(bad.err, StartsWith(c.err)) << bad.description;
  }
}

TEST_F(Peek, NamesTheKeyOfAnObjectItMayNotRead) {
  // An object of one's own with mode 0 refuses its owner; root passes every mode, so as root
  // ipc_peek runs as another user against root's 0600 objects.
  const bool root = geteuid() == 0;
  const int mode = root ? 0600 : 0;
  open_queue(dir_.q_key(), mode);
  make_segment(dir_.segment_key(), 1024, "", mode);
  if (root) dir_.open_to_all();
  struct Case {
    const char* kind;
    const char* file;
    char id;
    key_t key;
    int object;
    const char* what;
  };
  const int qid = msgget(dir_.q_key(), 0);
  const int sid = shmget(dir_.segment_key(), 0, 0);
  for (const Case& c :
       {Case{"q", "q", 'A', dir_.q_key(), qid, "queue of q, 'A' (key %s, id %d): msgctl IPC_STAT"},
        Case{"m", "shmfile", 'S', dir_.segment_key(), sid,
             "segment of shmfile, 'S' (key %s, id %d): shmctl IPC_STAT"}}) {
    Command cmd = command("ipc_peek", {c.kind, c.file, std::string(1, c.id)});
    if (root) cmd.uid = kNobody;
    const Result r = run(cmd);
    char want[160];
    std::snprintf(want, sizeof want, c.what, key_text(c.key).text, c.object);
    EXPECT_EQ(r.err, std::string("ipc_peek: ") + want + ": Permission denied\n") << r.description;
    EXPECT_EQ(r.out, "") << r.description;
    EXPECT_EQ(r.status, 1) << r.description;
  }
}

// Users come from ipcs, which shows ids and keys: the same object named by either shows the
// same messages, and its header names the key and the id.
TEST_F(Peek, ShowsTheSameObjectByIdAndByKey) {
  const int qid = open_queue(dir_.q_key());
  send(qid, 3, padded("from talker3\n", 100));
  send(qid, 10, padded("to talker3\n", 100));
  const Result by_file = run(command("ipc_peek", {"q", "q", "A"}));
  ASSERT_EQ(by_file.status, 0) << by_file.description;
  const std::string key = key_text(dir_.q_key()).text;
  const std::string head = std::string("queue (key ") + key + ", id " + std::to_string(qid) + "): owner ";
  const std::string messages =
      "#1  type 3 (for the relay)  100 bytes  \"from talker3\\n\"\n"
      "#2  type 10 (for the relay, or talker3 on q)  100 bytes  \"to talker3\\n\"\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"q", "--id", std::to_string(qid)},
        std::vector<std::string>{"q", "--key", key}, std::vector<std::string>{"q", "--key", key.substr(2)}}) {
    const Result r = run(command("ipc_peek", args));
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(r.err, "") << r.description;
    EXPECT_THAT(r.out, StartsWith(head)) << r.description;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), messages) << r.description;
    // The header says the same as by the key file, but for the name.
    const auto rest_of_head = [](const std::string& out) {
      const std::size_t from = out.find("): owner");
      return out.substr(from, out.find('\n') - from);
    };
    EXPECT_EQ(rest_of_head(r.out), rest_of_head(by_file.out)) << r.description;
  }
  const Result gone = run(command("ipc_peek", {"q", "--id", "2147483647"}));
  EXPECT_EQ(gone.status, 1) << gone.description;
  EXPECT_EQ(gone.err,
            "ipc_peek: queue (id 2147483647): no queue has this id; ipcs -q lists those there are\n")
      << gone.description;
}

// What a program reads of ipc_peek --json, through a JSON parser of its own.
std::string parsed(const Workspace& w, const std::string& json, const char* fields) {
  const std::string path = w.write("peek.json", json);
  const Result r = run(
      command_in(w.path(), IPCTALK_PYTHON3,
                 {"-c", std::string("import json, sys\nd = json.load(open(sys.argv[1]))\n") + fields, path}));
  EXPECT_EQ(r.status, 0) << r.description;
  return r.out;
}

// Messages taken and sent at the same rate while it copies leave the count as it was; the last
// receiver moved, and the peek says the queue changed.
TEST_F(Peek, SaysAQueueChangedThatKeptItsCount) {
  constexpr std::size_t kMessages = 5000;
  const int qid = open_queue(dir_.chat_key());
  for (std::size_t i = 0; i < kMessages; ++i) send(qid, 1, "x");
  Process peek(command("ipc_peek", {"--copy", "--json", "q", "chat", "A"}));
  ASSERT_TRUE(peek.wait_blocked_in(SYS_write, 10s)) << peek.describe();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(receive(qid, 0, 100, 1s).has_value());
    send(qid, 1, "y");
  }
  ASSERT_TRUE(peek.wait_exit(20s)) << peek.describe();
  EXPECT_EQ(peek.status(), 0) << peek.describe();
  EXPECT_EQ(parsed(dir_, peek.out(), "print(d['messages'], d['messages_now'], d['changed_during_peek'])"),
            "5000 5000 True\n");
}

// -n and --head show the oldest COUNT and copy no more: the copy of any later position fails,
// so a peek that asked for one would end with status 1. The header still counts them all.
TEST_F(Peek, ShowsOnlyTheFirstMessagesAskedForAndCopiesNoMore) {
  const int qid = open_queue(dir_.q_key());
  for (const char* line : {"one\n", "two\n", "three\n", "four\n", "five\n"}) send(qid, 3, padded(line, 100));
  const auto line = [](int n, const char* text) {
    return "#" + std::to_string(n) + "  type 3 (for the relay)  100 bytes  \"" + text + "\\n\"\n";
  };
  struct Case {
    std::vector<std::string> options;
    std::string listed;  // what follows the header
  };
  const Case cases[] = {
      {{"-n", "2"}, line(1, "one") + line(2, "two") + "shown: the first 2 of 5 messages\n"},
      {{"--head", "1"}, line(1, "one") + "shown: the first 1 of 5 messages\n"},
      {{"-n", "0"}, "shown: the first 0 of 5 messages\n"},
      {{"-n", "5"}, line(1, "one") + line(2, "two") + line(3, "three") + line(4, "four") + line(5, "five")},
      {{"-n", "2147483647"},
       line(1, "one") + line(2, "two") + line(3, "three") + line(4, "four") + line(5, "five")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--fail-from", c.options[1] == "2147483647" ? "5" : c.options[1],
                                     bin("ipc_peek")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"q", "q", "A"});
    const Result r = run(command("no_msg_copy", args));
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(r.err, "") << r.description;
    EXPECT_THAT(r.out, ContainsRegex("^queue of q, 'A' \\(key [^\n]*, 5 messages, 500 of ")) << r.description;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), c.listed) << r.description;
  }
  // As JSON, with the options in either order.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--fail-from", "3", bin("ipc_peek"), "--json", "-n", "3", "q", "q", "A"},
        std::vector<std::string>{"--fail-from", "3", bin("ipc_peek"), "--head", "3", "--json", "q", "q",
                                 "A"}}) {
    const Result r = run(command("no_msg_copy", args));
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(
        parsed(dir_, r.out,
               "print(d['messages'], len(d['contents']), d['shown'], d['head'], d['changed_during_peek'],"
               " d['may_have_changed_during_peek'], d['contents'][2]['text'])"),
        "5 3 3 3 False False three\n\n")
        << r.out;
  }
  EXPECT_EQ(queue_length(qid), 5u);
  // What -n refuses: a count that is no whole number of an int, none, and a segment.
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const Refused refused[] = {
      {{"-n", "x", "q", "q", "A"}, "ipc_peek: -n takes a whole number, not 'x'\nusage: "},
      {{"-n", "-1", "q", "q", "A"}, "ipc_peek: -n takes a whole number, not '-1'\nusage: "},
      {{"--head", "2147483648", "q", "q", "A"}, "ipc_peek: --head takes a whole number, not '2147483648'\n"},
      {{"q", "q", "A", "--head=x"}, "ipc_peek: --head takes a whole number, not 'x'\nusage: "},
      {{"--json", "-n"}, "ipc_peek: say how many messages to show after '-n'\nusage: "},
      {{"-n", "1", "m", "shmfile", "S"},
       "ipc_peek: a segment holds no messages to count; -n is for a queue, not 'm'\nusage: "},
  };
  for (const Refused& c : refused) {
    const Result r = run(command("ipc_peek", c.args));
    EXPECT_EQ(r.status, 2) << r.description;
    EXPECT_EQ(r.out, "") << r.description;
    EXPECT_THAT(r.err, StartsWith(c.err)) << r.description;
  }
}

// The terminal's width is asked once a run, however many lines: counted by strace, where it can
// trace.
TEST_F(Peek, AsksTheTerminalsWidthOnce) {
  const int qid = open_queue(dir_.chat_key());
  for (int i = 0; i < 50; ++i) send(qid, 10, padded("line\n", 100));
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace to count the calls";
  const std::string trace = dir_.path() + "/trace";
  Command c = command("/usr/bin/strace",
                      {"-f", "-qq", "-e", "trace=ioctl", "-o", trace, bin("ipc_peek"), "q", "chat", "A"});
  // A sanitized build's leak check cannot run under a tracer, and would end the run failing.
  c.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  const Result r = run(c);
  if (r.status != 0 && r.err.find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 51) << r.description;
  const Result calls = run(command("/bin/grep", {"-c", "TIOCGWINSZ", trace}));
  EXPECT_EQ(calls.out, "1\n") << calls.description;
}

// The one-pass reader is used by root alone, and each test of it takes IPC and mount
// namespaces of its own, with tracefs mounted there where the machine has none (so the
// machine's mounts stay as they were). "" once `ipc_peek --walk` reads a queue there, else why
// the test is skipped; a failure to set up fails the test.
std::string enter_the_walks_namespaces(const Workspace& dir) {
#ifndef IPCTALK_PEEK_WALK
  (void)dir;
  return "this build has no one-pass reader (it needs clang, bpftool and libbpf-dev)";
#else
  if (geteuid() != 0)
    return "needs root: the one-pass reader loads only with CAP_BPF and CAP_PERFMON, and each test takes "
           "an IPC namespace of its own";
  if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0) {
    ADD_FAILURE() << "unshare: " << std::strerror(errno);
    return "no namespaces of its own";
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << "mount: " << std::strerror(errno);
    return "no mounts of its own";
  }
  if (access("/sys/kernel/tracing/events", F_OK) != 0 &&
      mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0) {
    ADD_FAILURE() << "mount tracefs: " << std::strerror(errno);
    return "no tracefs";
  }
  const int qid = msgget(IPC_PRIVATE, 0600);
  if (qid == -1) {
    ADD_FAILURE() << "msgget: " << std::strerror(errno);
    return "no queue";
  }
  const Result r = run(command_in(dir.path(), "ipc_peek", {"--walk", "q", "--id", std::to_string(qid)}));
  msgctl(qid, IPC_RMID, nullptr);
  return r.status == 0 ? "" : "the one-pass reader cannot be used here: " + r.err;
#endif
}

// How a test has ipc_peek read a queue.
struct ReaderCase {
  const char* name;
  const char* option;
  bool walk;  // the one-pass reader, which needs root and namespaces of its own
};
const ReaderCase kReaders[] = {{"Copy", "--copy", false}, {"Walk", "--walk", true}};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// Whether process `pid` has ended (and waits to be reaped).
bool has_ended(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* state = std::strrchr(buf, ')');
  return n == 0 || state == nullptr || state[1] == '\0' || state[2] == 'Z' || state[2] == 'X';
}

class PeekReader : public ProgramTest, public ::testing::WithParamInterface<ReaderCase> {
 protected:
  void SetUp() override {
    if (!GetParam().walk) return;
    const std::string why = enter_the_walks_namespaces(dir_);
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// The numbers of the messages a listing shows ("042"), in its order.
std::vector<long> numbers_listed(const std::string& out) {
  std::vector<long> found;
  for (std::size_t at = out.find("bytes  \""); at != std::string::npos; at = out.find("bytes  \"", at + 1))
    found.push_back(std::strtol(out.c_str() + at + 8, nullptr, 10));
  return found;
}

// A peer that takes a message and sends another, again and again, by the same process within
// the same second leaves the count, the bytes, the pids and the times as they were: the peek
// never presents a list it cannot tell is whole as unchanged. It may rightly find the queue
// still, where the peer waited for a processor all the while it looked (a walk looks for a
// moment only; a copy on two busy cores too): a list it presents as unchanged is then the queue
// as it stood, every message from the oldest on, in order (the peer numbers them, modulo 1000,
// three bytes each: 5000 fit in a queue's default limit).
TEST_P(PeekReader, NeverPresentsAListAsUnchangedWhileAPeerChurns) {
  constexpr std::size_t kMessages = 5000;
  const auto number = [](long n) {
    char text[8];
    std::snprintf(text, sizeof text, "%03ld", n % 1000);
    return std::string(text);
  };
  for (const bool json : {false, true}) {
    const int qid = open_queue(dir_.chat_key());
    for (std::size_t i = 0; i < kMessages; ++i) send(qid, 1, number(static_cast<long>(i)));
    std::atomic<bool> stop{false};
    std::atomic<long> pairs{0};
    std::thread churn([&] {
      struct {
        long type;
        char text[8];
      } m{};
      // Stops only between a pair, so that every count stands as it was.
      for (long next = kMessages; !stop; ++next) {
        if (msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT) == -1) break;
        m.type = 1;
        std::snprintf(m.text, sizeof m.text, "%03ld", next % 1000);
        if (msgsnd(qid, &m, 3, 0) == -1) break;
        ++pairs;
      }
    });
    const Clock::time_point churning_by = Clock::now() + std::chrono::seconds(10);
    while (pairs < 100 && Clock::now() < churning_by) std::this_thread::yield();
    if (pairs < 100) {
      stop = true;
      churn.join();
      FAIL() << "the peer did not churn";
    }
    Process peek(
        command("ipc_peek", json ? std::vector<std::string>{GetParam().option, "--json", "q", "chat", "A"}
                                 : std::vector<std::string>{GetParam().option, "q", "chat", "A"}));
    // Blocked in a write partway through its listing; or, walking, perhaps ended already.
    bool blocked = false;
    const Clock::time_point blocked_by = Clock::now() + std::chrono::seconds(10);
    while (!blocked && Clock::now() < blocked_by && !(GetParam().walk && has_ended(peek.pid())))
      blocked = peek.wait_blocked_in(SYS_write, 1ms);
    stop = true;
    churn.join();
    if (!GetParam().walk) {
      ASSERT_TRUE(blocked) << peek.describe();
    }
    ASSERT_EQ(queue_length(qid), kMessages);
    ASSERT_TRUE(peek.wait_exit(20s)) << peek.describe();
    // The one pass, required, may find the queue changed under every walk, and say so alone.
    if (GetParam().walk && peek.status() == 1) {
      EXPECT_EQ(peek.out(), "") << peek.describe();
      EXPECT_THAT(peek.err(), ContainsRegex("^ipc_peek: queue of chat, 'A' \\([^\n]*\\): cannot read the "
                                            "queue in one pass: the queue changed under each of its walks "))
          << peek.describe();
      remove_queue(dir_.chat_key());
      continue;
    }
    EXPECT_EQ(peek.status(), 0) << peek.describe();
    const std::vector<long> listed = numbers_listed(json ? parsed(dir_, peek.out(),
                                                                  "for m in d['contents']: print('bytes  \"' "
                                                                  "+ m['text'])")
                                                         : peek.out());
    const bool still =
        json ? parsed(dir_, peek.out(),
                      "print(d['changed_during_peek'] or d['may_have_changed_during_peek'])") == "False\n"
             : peek.out().find("changed during the peek") == std::string::npos;
    // Either reader may rightly find the queue still, where the peer was given no processor
    // while it looked: what it then shows must be the queue as it stood, every message in order.
    if (still) {
      // A look may fall between the peer's receive and its send, where one fewer stood.
      ASSERT_TRUE(listed.size() == kMessages || listed.size() == kMessages - 1) << peek.out().substr(0, 300);
      for (std::size_t i = 1; i < listed.size(); ++i)
        ASSERT_EQ(listed[i], (listed[0] + static_cast<long>(i)) % 1000) << "at #" << i + 1;
    } else if (json) {
      EXPECT_EQ(
          parsed(dir_, peek.out(), "print(d['changed_during_peek'] or d['may_have_changed_during_peek'])"),
          "True\n");
    } else {
      const std::string& out = peek.out();
      const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
      EXPECT_THAT(
          last,
          ContainsRegex("^the queue (may have )?changed during the peek: .*; shown: the [0-9]+ copied\n$"))
          << last;
    }
    remove_queue(dir_.chat_key());
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, PeekReader, ::testing::ValuesIn(kReaders), CaseName());

// A writer that rewrites the segment while it is read, between a character that is safe and
// one that acts on a terminal, can never put a raw control byte in what is shown: each byte is
// judged once, from a copy, and shown as judged.
TEST_F(Peek, ShowsASegmentRewrittenWhileItIsReadAsItJudgedIt) {
  constexpr std::size_t kSize = 1 << 16;
  const int id = make_segment(dir_.segment_key(), kSize, std::string(kSize - 1, 'a'));
  void* at = shmat(id, nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1)) << std::strerror(errno);
  volatile char* mem = static_cast<volatile char*>(at);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned round = 0; !stop; ++round) {
      const char* pair = round % 2 == 0 ? "\xc3\xa9" : "\x1b[";  // "é", then the start of a CSI
      for (std::size_t i = 0; i + 1 < kSize - 1; i += 2) {
        mem[i] = pair[0];
        mem[i + 1] = pair[1];
      }
    }
  });
  for (int run_number = 0; run_number < 40; ++run_number) {
    for (const bool json : {true, false}) {
      const Result r = run(command("ipc_peek", json ? std::vector<std::string>{"--json", "m", "shmfile", "S"}
                                                    : std::vector<std::string>{"m", "shmfile", "S"}));
      EXPECT_EQ(r.status, 0) << r.err;
      const std::size_t control = r.out.find_first_of(std::string("\x1b\x9b\r\0", 4));
      EXPECT_EQ(control, std::string::npos) << "a raw control byte at " << control << (json ? " (json)" : "");
      if (control != std::string::npos) break;
    }
  }
  stop = true;
  writer.join();
  shmdt(at);
}

// A copy that fails half-way through the queue ends the document, which still parses, with
// what was copied, and says why on standard error with status 1.
TEST_F(Peek, EndsItsJsonWhenACopyFailsHalfWay) {
  const int qid = open_queue(dir_.q_key());
  for (const char* line : {"one\n", "two\n", "three\n"}) send(qid, 3, padded(line, 100));
  const Result r =
      run(command("no_msg_copy", {"--fail-from", "1", bin("ipc_peek"), "--json", "q", "q", "A"}));
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_THAT(r.err, EndsWith("): msgrcv MSG_COPY: Input/output error\n")) << r.description;
  EXPECT_EQ(parsed(dir_, r.out, "print(d['messages'], len(d['contents']))"), "3 1\n") << r.out;
  EXPECT_EQ(queue_length(qid), 3u);
}

TEST_F(Peek, GivesTheHeaderAndEveryMessageAsJson) {
  dir_.may_remain(dir_.segment_key());  // seg_writer's, for ipc_peek to read
  const int qid = open_queue(dir_.desk_key());
  send(qid, 1, desk_text(4242, "Good morning\n"));
  send(qid, 4, desk_text(7, "\x1b[2J\xff caf\xc3\xa9 \"q\" \\"));
  const Result r = run(command("ipc_peek", {"--json", "q", ".", "M"}));
  ASSERT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.err, "") << r.description;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one object, one line: " << r.out;
  msqid_ds ds{};
  ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
  const std::string key = key_text(dir_.desk_key()).text;
  EXPECT_EQ(
      parsed(
          dir_, r.out,
          "print(d['object'], d['queue'], d['key_hex'], d['key_file'], d['project_id'], d['mode'])\n"
          "print(d['messages'], d['bytes'], d['limit_bytes'], d['last_send']['pid'], d['last_receive'])\n"
          "for m in d['contents']:\n"
          "  print(m['position'], m['type'], m['addressee'], m['size'], m['from_pid'], json.dumps(m['text']),"
          " m['bytes_behind_nul'])\n"
          "print(d['shown'], d['changed_during_peek'], d['removed_during_peek'], d['messages_now'])\n"),
      "queue " + std::to_string(qid) + " " + key + " . M 0666\n" + "2 2048 " + std::to_string(ds.msg_qbytes) +
          " " + std::to_string(getpid()) +
          " None\n"
          "1 1 to SERVER 1024 4242 \"Good morning\\n\" 0\n"
          "2 4 to WRITER 1024 7 \"\\u001b[2J\\ufffd caf\\u00e9 \\\"q\\\" \\\\\" 0\n"
          "2 False False 2\n");

  ASSERT_EQ(run(command("seg_writer", {"text \x1b]0;t\x07"})).status, 0);
  const Result m = run(command("ipc_peek", {"--json", "m", "shmfile", "S"}));
  ASSERT_EQ(m.status, 0) << m.description;
  EXPECT_EQ(parsed(dir_, m.out,
                   "print(d['object'], d['size'], d['attached'], json.dumps(d['text']), d['nul_found'])\n"),
            "segment 1024 0 \"text \\u001b]0;t\\u0007\" True\n");
}

// Memory stays bounded by what is printed, whatever the size of the segment: a text is cut while
// it is built, and the JSON is written as it goes.
TEST_F(Peek, NeedsNoMoreMemoryThanTheSegmentAndWhatItPrints) {
  for (const std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{64} << 20}) {
    const int id = shmget(dir_.segment_key(), size, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_NE(id, -1) << std::strerror(errno);
    char* mem = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE(mem, reinterpret_cast<char*>(-1));
    std::memset(mem, 'a', size);  // no NUL anywhere
    shmdt(mem);
    for (const bool json : {false, true}) {
      Command cmd = command("ipc_peek", json ? std::vector<std::string>{"--json", "m", "shmfile", "S"}
                                             : std::vector<std::string>{"m", "shmfile", "S"});
      cmd.output_path = "/dev/null";
      // A width from the environment is anyone's: a huge one must not make the line as long.
      cmd.env = {"COLUMNS=1000000000000"};
      Process p(cmd);
      ASSERT_TRUE(p.wait_exit(60s)) << p.describe();
      EXPECT_EQ(p.status(), 0) << p.describe();
      const long limit_kib = static_cast<long>(size >> 10) + (48 << 10);
      EXPECT_LT(p.max_rss_kib(), limit_kib) << size << " bytes, json " << json;
      RecordProperty(std::to_string(size) + (json ? "_json" : "_text") + "_peak_kib",
                     std::to_string(p.max_rss_kib()));
    }
    remove_segment(dir_.segment_key());
  }
}

// ---- Limits lowered under a waiting message ----

// A queue in an IPC namespace of the test's own, whose msgmax the test may lower (root).
class PeekLowered : public ProgramTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: msgmax is lowered in an IPC namespace of the test's own";
    ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << "unshare: " << std::strerror(errno);
  }
  static void set_msgmax(std::size_t value) {
    FILE* f = std::fopen("/proc/sys/kernel/msgmax", "w");
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    std::fprintf(f, "%zu\n", value);
    ASSERT_EQ(std::fclose(f), 0) << std::strerror(errno);
  }
};

// MSG_COPY caps its copy at the current msgmax and says EINVAL for a longer message, as for a
// removed queue: the queue still there, the position is named and the copy goes on, and the
// status says that not all could be shown.
TEST_F(PeekLowered, NamesAMessageLongerThanTheCurrentMsgmaxAndCopiesOn) {
  const int qid = open_queue(key_of(dir_.write("lowered", ""), 'L'));
  send(qid, 1, "first");
  send(qid, 2, std::string(3000, 'x'));
  send(qid, 3, "third");
  ASSERT_NO_FATAL_FAILURE(set_msgmax(1024));
  const Result r = run(command("ipc_peek", {"--copy", "q", "lowered", "L"}));
  EXPECT_EQ(r.status, 1) << r.description;
  EXPECT_THAT(r.out, HasSubstr("\n#1  type 1  5 bytes")) << r.description;
  EXPECT_THAT(r.out,
              HasSubstr("\n#2  a message stands here longer than the current msgmax (1024 bytes) lets a "
                        "copy take: not shown\n"))
      << r.description;
  EXPECT_THAT(r.out, HasSubstr("\n#3  type 3  5 bytes")) << r.description;
  EXPECT_THAT(r.out, HasSubstr("not shown: 1 message longer than a copy may take now")) << r.description;
  EXPECT_THAT(r.out, Not(HasSubstr("removed"))) << r.description;
  EXPECT_THAT(r.err, StartsWith("ipc_peek: queue of lowered, 'L' (key ")) << r.description;
  EXPECT_THAT(r.err,
              EndsWith("): 1 of the messages stand longer than the current msgmax (1024 bytes) lets a copy "
                       "take; named, not shown (the one-pass reader, --walk, reads them)\n"))
      << r.description;
  const Result json = run(command("ipc_peek", {"--json", "--copy", "q", "lowered", "L"}));
  EXPECT_EQ(json.status, 1) << json.description;
  EXPECT_THAT(json.out, HasSubstr("{\"position\": 2, \"copied\": false, \"longer_than_msgmax\": 1024}"))
      << json.description;
  EXPECT_THAT(json.out, HasSubstr("\"removed_during_peek\": false")) << json.description;
  msgctl(qid, IPC_RMID, nullptr);
}

// ---- The one-pass reader ----

class PeekWalk : public ProgramTest {
 protected:
  void SetUp() override {
    const std::string why = enter_the_walks_namespaces(dir_);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // A queue of the test's own under a key file no program knows, whose messages are shown as
  // bytes, with room for `bytes`: the namespace's limits are raised to let it have them.
  int foreign_queue(std::size_t bytes, std::size_t largest = 8192) {
    write_setting("/proc/sys/kernel/msgmax", largest);
    write_setting("/proc/sys/kernel/msgmnb", bytes);
    const int qid = open_queue(key_of(dir_.write("walked", ""), 'W'));
    set_queue_bytes(qid, bytes);
    return qid;
  }
  static void write_setting(const char* path, std::size_t value) {
    FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr) << path << ": " << std::strerror(errno);
    std::fprintf(f, "%zu\n", value);
    ASSERT_EQ(std::fclose(f), 0) << path << ": " << std::strerror(errno);
  }
  Result peek(std::vector<std::string> args, Clock::duration timeout = 60s) {
    args.insert(args.end(), {"q", "walked", "W"});
    return run(command("ipc_peek", std::move(args)), {}, timeout);
  }
};

// Every byte of every message, in a head and in the segments of a text longer than a page
// (the kernel's head holds a page less its own fields, each segment a page less a pointer),
// reads alike by the walk and by the copies, as text and as JSON, whole and cut by -n.
TEST_F(PeekWalk, ShowsAQueueByteForByteAsTheCopiesDo) {
  const int qid = foreign_queue(1 << 20, 1 << 17);
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::size_t sizes[] = {0,           1,           7,    4047,  4048,   4049,
                               4088 + 4048, 4088 + 4049, 8192, 65536, 100000, 131072};
  std::vector<Message> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string text;
    while (text.size() < sizes[i]) text += every_byte.substr((i * 37) % 256);
    text.resize(sizes[i]);
    if (!text.empty()) text[text.size() - 1] = static_cast<char>(0x80 + i);  // the last byte too
    const long type = i % 2 == 0 ? static_cast<long>(i + 1) : 0x7fffffffffffffffL - static_cast<long>(i);
    send(qid, type, text);
    sent.push_back({type, text});
  }
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--json"}, {"-n", "5"}, {"--json", "-n", "9"}, {"-n", "0"}}) {
    std::vector<std::string> walk = options;
    walk.push_back("--walk");
    std::vector<std::string> copy = options;
    copy.push_back("--copy");
    const Result walked = peek(walk);
    const Result copied = peek(copy);
    ASSERT_EQ(walked.status, 0) << walked.description;
    EXPECT_EQ(walked.err, "") << walked.description;
    EXPECT_EQ(walked.out, copied.out) << walked.description << copied.description;
  }
  // The JSON's texts are the bytes sent: a check of the copies too, not only of the sameness.
  const Result json = peek({"--walk", "--json"});
  std::string want;
  for (const Message& m : sent) want += std::to_string(m.type) + " " + std::to_string(m.text.size()) + "\n";
  EXPECT_EQ(parsed(dir_, json.out, "for m in d['contents']: print(m['type'], m['size'])"), want);
  EXPECT_EQ(queue_length(qid), std::size(sizes));
}

// ipc_peek knows its own call by the pid its own PID namespace gives it: in a container, where
// the machine knows it by another, its walk reads the queue as it does outside.
TEST_F(PeekWalk, WalksTheQueueFromAPidNamespaceOfItsOwn) {
  const int qid = foreign_queue(1 << 16);
  for (const char* text : {"one", "two", "three"}) send(qid, 2, text);
  const Result outside = peek({"--walk"});
  ASSERT_EQ(outside.status, 0) << outside.description;
  const Result inside = run(command("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", bin("ipc_peek"),
                                                         "--walk", "q", "walked", "W"}),
                            {}, 60s);
  EXPECT_EQ(inside.status, 0) << inside.description;
  EXPECT_EQ(inside.err, "") << inside.description;
  // The messages alike; the head's last sender is no process of the walk's namespace there.
  const auto messages = [](const std::string& out) {
    return out.substr(std::min(out.find('\n'), out.size()));
  };
  EXPECT_THAT(inside.out, ContainsRegex("^queue of walked, 'W' [^\n]*, 3 messages, [^\n]*last send: pid 0,"));
  EXPECT_EQ(messages(inside.out), messages(outside.out)) << inside.description;
  EXPECT_EQ(queue_length(qid), 3u);
}

// A whole queue of 80,000 messages, which the copies would take minutes over (each copy walks
// the list from its head), is read in one pass in about a second, by --walk and by default.
// A message sent while msgmax was larger, and msgmax lowered below it after: the one pass reads
// it whole, whatever a copy may take now.
TEST_F(PeekWalk, ReadsWholeAMessageLongerThanTheCurrentMsgmax) {
  const int qid = foreign_queue(16384);
  send(qid, 1, "first");
  send(qid, 2, std::string(3000, 'x'));
  send(qid, 3, "third");
  write_setting("/proc/sys/kernel/msgmax", 1024);
  const Result r = peek({"--walk"});
  EXPECT_EQ(r.status, 0) << r.description;
  EXPECT_THAT(r.out, HasSubstr("#2  type 2  3000 bytes")) << r.description;
  EXPECT_THAT(r.out, HasSubstr("#3  type 3  5 bytes")) << r.description;
  EXPECT_THAT(r.out, Not(HasSubstr("msgmax"))) << r.description;
}

TEST_F(PeekWalk, ListsEightyThousandMessagesInAboutASecond) {
  constexpr std::size_t kMessages = 80000;
  const int qid = foreign_queue(kMessages * 16);
  std::string want;
  want.reserve(kMessages * 40);
  for (std::size_t i = 0; i < kMessages; ++i) {
    const std::string text = "m" + std::to_string(i);
    send(qid, static_cast<long>(i % 5 + 1), text);
    want += "#" + std::to_string(i + 1) + "  type " + std::to_string(i % 5 + 1) + "  " +
            std::to_string(text.size()) + " bytes  \"" + text + "\"\n";
  }
  for (const bool by_default : {false, true}) {
    const Clock::time_point began = Clock::now();
    const Result r = peek(by_default ? std::vector<std::string>{} : std::vector<std::string>{"--walk"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    ASSERT_EQ(r.status, 0) << r.description.substr(0, 2000);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ContainsRegex("^queue of walked, 'W' [^\n]*, 80000 messages, "));
    EXPECT_TRUE(r.out.substr(r.out.find('\n') + 1) == want) << "the listing differs from what was sent";
    EXPECT_LT(took, 5s * slowdown()) << (by_default ? "by default" : "with --walk");
    RecordProperty(by_default ? "default_80000_ms" : "walk_80000_ms", std::to_string(took.count()));
  }
  EXPECT_EQ(queue_length(qid), kMessages);
}

// A message sent between the look before a walk and the walk itself moves the counters the walk
// reads from those the look saw: that walk is not shown, and the walk made again shows the queue
// with it, header and list alike. strace holds ipc_peek at the start of the call that walks (its
// third msgctl, which strace names as it starts), while the test sends.
TEST_F(PeekWalk, WalksAgainWhenTheQueueMovedBeforeTheWalk) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace to hold ipc_peek";
  const int qid = foreign_queue(1 << 20);
  for (int i = 0; i < 3; ++i) send(qid, 1, "before " + std::to_string(i));
  const std::string trace = dir_.path() + "/trace";
  Command c = command("/usr/bin/strace", {"-qq", "-o", trace, "-e", "trace=msgctl", "-e",
                                          "inject=msgctl:delay_enter=3000000:when=3", bin("ipc_peek"),
                                          "--walk", "q", "walked", "W"});
  c.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  const auto msgctls = [&] {
    FILE* f = std::fopen(trace.c_str(), "r");
    if (f == nullptr) return 0;
    int n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) n += std::strncmp(line, "msgctl(", 7) == 0 ? 1 : 0;
    std::fclose(f);
    return n;
  };
  Process p(c);
  const Clock::time_point by = Clock::now() + std::chrono::seconds(20);
  while (msgctls() < 3 && Clock::now() < by && !has_ended(p.pid()))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(msgctls(), 3) << p.describe();
  send(qid, 2, "while it looked");
  ASSERT_TRUE(p.wait_exit(30s)) << p.describe();
  if (p.status() != 0 && p.err().find("PTRACE") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << p.err();
  ASSERT_EQ(p.status(), 0) << p.describe();
  EXPECT_EQ(p.err(), "") << p.describe();
  EXPECT_THAT(p.out(), ContainsRegex("^queue of walked, 'W' [^\n]*, 4 messages, 39 of ")) << p.describe();
  EXPECT_THAT(p.out(),
              EndsWith("\n#3  type 1  8 bytes  \"before 2\"\n#4  type 2  15 bytes  \"while it looked\"\n"))
      << p.describe();
  // The look, the look before the walk, the walk, the look again and the walk again.
  EXPECT_EQ(msgctls(), 5) << p.describe();
}

// An object removed between the msgget (or shmget) that found it and the look at its header is
// said to be gone, by its id, with status 1. strace holds ipc_peek at the start of that look
// (its first msgctl or shmctl) while the test removes the object.
TEST_F(Peek, SaysAnObjectRemovedBeforeItsFirstLookIsGone) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace to hold ipc_peek";
  struct Case {
    std::vector<std::string> args;
    const char* call;
    const char* said;
  };
  // The kernel says EINVAL of an id it knows no more; its words are kept behind.
  const Case cases[] = {
      {{"q", "q", "A"},
       "msgctl",
       "queue of q, 'A' (key %s, id %d): removed before it could be read: no queue has this id now "
       "(msgctl "
       "IPC_STAT: Invalid argument)\n"},
      {{"--copy", "q", "q", "A"},
       "msgctl",
       "queue of q, 'A' (key %s, id %d): removed before it could be read: no queue has this id now "
       "(msgctl "
       "IPC_STAT: Invalid argument)\n"},
      {{"m", "shmfile", "S"},
       "shmctl",
       "segment of shmfile, 'S' (key %s, id %d): removed before it could be read: no segment has this id "
       "now "
       "(shmctl IPC_STAT: Invalid argument)\n"},
  };
  for (const Case& k : cases) {
    const bool queue = std::string(k.call) == "msgctl";
    const key_t key = queue ? dir_.q_key() : dir_.segment_key();
    const int id = queue ? open_queue(key) : make_segment(key, 1024, "held", 0666);
    if (queue) send(id, 1, "held");
    const std::string trace = dir_.path() + "/trace";
    std::remove(trace.c_str());
    std::vector<std::string> args = {"-qq",
                                     "-o",
                                     trace,
                                     "-e",
                                     std::string("trace=") + k.call,
                                     "-e",
                                     std::string("inject=") + k.call + ":delay_enter=3000000:when=1",
                                     bin("ipc_peek")};
    args.insert(args.end(), k.args.begin(), k.args.end());
    Command c = command("/usr/bin/strace", args);
    c.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    const auto held = [&] {
      FILE* f = std::fopen(trace.c_str(), "r");
      if (f == nullptr) return false;
      char line[4096];
      const bool named = std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, k.call, 6) == 0;
      std::fclose(f);
      return named;
    };
    Process p(c);
    const Clock::time_point by = Clock::now() + std::chrono::seconds(20);
    while (!held() && Clock::now() < by && !has_ended(p.pid()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held()) << p.describe();
    if (queue) {
      ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(p.wait_exit(30s)) << p.describe();
    if (p.status() != 1 && p.err().find("PTRACE") != std::string::npos)
      GTEST_SKIP() << "strace cannot trace here: " << p.err();
    char said[256];
    std::snprintf(said, sizeof said, k.said, key_text(key).text, id);
    EXPECT_EQ(p.status(), 1) << p.describe();
    EXPECT_EQ(p.out(), "") << p.describe();
    EXPECT_EQ(p.err(), std::string("ipc_peek: ") + said) << p.describe();
  }
}

// A queue whose records would need more of the kernel's locked memory than the reader's cap
// (64 MiB) is not walked: --walk says so, and by default its messages are copied.
TEST_F(PeekWalk, CopiesAQueueLargerThanItsReaderTakes) {
  constexpr std::size_t kSize = 1 << 16;
  constexpr std::size_t kMessages = 1100;  // 72 MB of text
  const int qid = foreign_queue(kMessages * kSize, kSize);
  const std::string text(kSize, 'q');
  for (std::size_t i = 0; i < kMessages; ++i) send(qid, 1, text);
  const Result walked = peek({"--walk", "-n", "1"});
  EXPECT_EQ(walked.status, 1) << walked.description.substr(0, 2000);
  EXPECT_EQ(walked.out, "");
  EXPECT_THAT(walked.err,
              EndsWith("): cannot read the queue in one pass: the queue holds more than its reader "
                       "takes (64 MiB of records)\n"));
  const Result copied = peek({"-n", "1"});
  EXPECT_EQ(copied.status, 0) << copied.description.substr(0, 2000);
  EXPECT_EQ(copied.err, "");
  EXPECT_THAT(copied.out, EndsWith("\nshown: the first 1 of 1100 messages\n"));
  EXPECT_EQ(queue_length(qid), kMessages);
}

// Where it may not load, --walk says why in one line and shows nothing; without it, ipc_peek
// copies the messages, saying nothing of the reader. As root it runs as nobody, and in a user
// namespace, where the kernel loads nothing whatever the capabilities.
TEST_F(Peek, SaysWhyItCannotReadInOnePassAndElseCopies) {
  const int qid = open_queue(dir_.chat_key());
  for (int i = 0; i < 4500; ++i) send(qid, 1, "x");
  const Result copied = run(command("ipc_peek", {"--copy", "q", "chat", "A"}));
  ASSERT_EQ(copied.status, 0) << copied.description;
  char what[80];
  std::snprintf(what, sizeof what,
                "ipc_peek: queue of chat, 'A' (key %s, id %d): ", key_text(dir_.chat_key()).text, qid);
#ifdef IPCTALK_PEEK_WALK
  struct Case {
    std::vector<std::string> before;  // what runs ipc_peek
    bool as_nobody;
    std::string why;
  };
  std::vector<Case> cases = {
      {{"/usr/bin/unshare", "-U", "-r"},
       false,
       "it runs in a user namespace, where the kernel loads no tracer whatever the capabilities"}};
  cases.push_back({{}, geteuid() == 0, "it lacks CAP_BPF and CAP_PERFMON (run it as root, or grant both)"});
  if (geteuid() == 0) dir_.open_to_all();
#else
  struct Case {
    std::vector<std::string> before;
    bool as_nobody;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{},
       false,
       "this ipc_peek was built without its one-pass reader (it needs clang, bpftool and libbpf-dev)"}};
#endif
  for (const Case& c : cases) {
    for (const bool required : {true, false}) {
      std::vector<std::string> args = c.before;
      args.push_back(bin("ipc_peek"));
      if (required) args.push_back("--walk");
      args.insert(args.end(), {"q", "chat", "A"});
      Command cmd = command(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
      if (c.as_nobody) cmd.uid = kNobody;
      const Result r = run(cmd);
      if (required) {
        EXPECT_EQ(r.status, 1) << r.description;
        EXPECT_EQ(r.out, "") << r.description;
        EXPECT_EQ(r.err, std::string(what) + "cannot read the queue in one pass: " + c.why + "\n")
            << r.description;
      } else {
        EXPECT_EQ(r.status, 0) << r.description;
        EXPECT_EQ(r.err, "") << r.description;
        EXPECT_EQ(r.out.substr(r.out.find('\n')), copied.out.substr(copied.out.find('\n'))) << r.description;
      }
    }
  }
  // The two readers at once, and either for a segment, are refused as usage.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--copy", "--walk", "q", "chat", "A"},
                                               std::vector<std::string>{"--walk", "m", "shmfile", "S"}}) {
    const Result r = run(command("ipc_peek", args));
    EXPECT_EQ(r.status, 2) << r.description;
    EXPECT_EQ(r.out, "") << r.description;
  }
  EXPECT_EQ(queue_length(qid), 4500u);
}

// A long copy shows how far it has come on standard error while that is a terminal (and the
// listing goes elsewhere), rewriting one line in place and taking it away at the end; the
// listing is the same as without a terminal, and a pipe gets nothing.
TEST_F(Peek, ShowsHowFarALongCopyHasComeOnATerminal) {
  constexpr std::size_t kMessages = 15000;
  const int qid = open_queue(dir_.chat_key());  // 15,000 bytes: within any queue's default limit
  for (std::size_t i = 0; i < kMessages; ++i) send(qid, 1, "x");
  const Result plain = run(command("ipc_peek", {"--copy", "q", "chat", "A"}), {}, 120s);
  ASSERT_EQ(plain.status, 0) << plain.description.substr(0, 2000);
  EXPECT_EQ(plain.err, "");
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  termios t{};
  tcgetattr(slave, &t);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &t);
  Command cmd = command("ipc_peek", {"--copy", "q", "chat", "A"});
  cmd.output_path = dir_.path() + "/listing";
  cmd.fds = {{2, slave}};
  std::string said;
  {
    Process p(cmd);
    ::close(slave);
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
      }
    });
    const bool ended = p.wait_exit(120s);
    reader.join();
    ::close(master);
    ASSERT_TRUE(ended) << p.describe();
    EXPECT_EQ(p.status(), 0) << p.describe();
  }
  std::string listing;
  {
    FILE* f = std::fopen(cmd.output_path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) listing.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(listing, plain.out);
  EXPECT_THAT(said, StartsWith("\ripc_peek: copied ")) << said;
  EXPECT_THAT(said, ContainsRegex("^(\ripc_peek: copied [0-9]+ of 15000 messages)+\r +\r$")) << said;
  // Only its own words go there: no byte of a message.
  EXPECT_EQ(said.find_first_of(std::string("\n\x1b", 2)), std::string::npos) << said;
  EXPECT_EQ(queue_length(qid), kMessages);
}

}  // namespace

namespace {

// Under -v (--verbose) the walk says libbpf's every message and the verifier's account of its
// reader on standard error, each line after the program's name, and shows what it shows without.
TEST_F(PeekWalk, SaysWhatLibbpfAndTheVerifierSaidWhenVerbose) {
  const int qid = foreign_queue(1 << 16);
  send(qid, 2, "walked");
  const Result quiet = peek({"--walk"});
  for (const char* verbose : {"-v", "--verbose"}) {
    const Result r = peek({verbose, "--walk"});
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(r.out, quiet.out) << r.description;
    EXPECT_THAT(r.err, ContainsRegex("\nipc_peek: libbpf: prog 'walk_queue': -- BEGIN PROG LOAD LOG --\n"
                                     "ipc_peek: processed [0-9]+ insns"))
        << r.description;
    for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
      ASSERT_EQ(r.err.compare(at, 10, "ipc_peek: "), 0) << r.err.substr(at, 200);
      ASSERT_NE(r.err.find('\n', at), std::string::npos) << "an unended last line";
    }
  }
  EXPECT_EQ(queue_length(qid), 1u);
}

}  // namespace

namespace {

// Under -v the reader says, in one line before the verifier's account, which of its two builds
// it loads and why (reads_said: by probe reads in bin/probe/ipc_peek whatever the kernel).
TEST_F(PeekWalk, SaysWhichReadsItsReaderUsesWhenVerbose) {
  const int qid = foreign_queue(1 << 16);
  send(qid, 2, "walked");
  const Result quiet = peek({"--walk"});
  const Result r = peek({"-v", "--walk"});
  ASSERT_EQ(r.status, 0) << r.description;
  EXPECT_EQ(r.out, quiet.out) << r.description;
  EXPECT_THAT(quiet.err, Not(HasSubstr("reads the kernel's objects"))) << quiet.description;
  expect_reads_said(r.err, "ipc_peek", "walk_queue");
}

}  // namespace
