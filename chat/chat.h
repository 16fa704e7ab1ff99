// The chat record, queue keys, message types and lengths that the three chat clients share,
// and the loop that talker2 and talker3 run alike.
#pragma once

#include <sys/msg.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "common/util.h"

constexpr std::size_t kTextLen = 100;

// One chat message as it travels: the type, then all 100 text bytes.
struct mbuf {
  long mtype;
  char mtext[kTextLen];
};
static_assert(sizeof(long) == 8);
static_assert(offsetof(mbuf, mtype) == 0 && offsetof(mbuf, mtext) == 8);
static_assert(sizeof(mbuf::mtext) == kTextLen);

constexpr char kProjectId = 'A';
constexpr const char* kChatKeyPath = "chat";  // talker1's queue
constexpr const char* kQKeyPath = "q";        // shared by talker2 and talker3

constexpr long kToRelay = 10;   // talker1 and talker2 send it; talker3 takes it on "q"
constexpr long kToTalker1 = 1;  // the relay's replies on the chat queue
constexpr long kToTalker2 = 2;  // the relay's replies on "q"
constexpr long kFromTalker3 = 3;

// What tells talker2 and talker3 apart.
struct EndlessClient {
  long send_type;
  long receive_type;
  // talker3 names its receive type in the receive record before each wait.
  bool receive_type_in_record;
  unsigned pause_seconds;
  std::string_view send_failed;
  std::string_view receive_failed;
};

// Sends every input line, pauses, then takes and prints one message of its own type, until the
// input ends. Returns the exit status.
inline int run_endless_client(const EndlessClient& client) {
  const int msgqid = open_queue_or_exit(kQKeyPath, kProjectId);
  mbuf msg[2] = {};  // msg[0] receives, msg[1] sends
  for (;;) {
    msg[1].mtype = client.send_type;
    const LineRead got = read_line(msg[1].mtext);
    if (got == LineRead::kEnd) break;
    if (got == LineRead::kError) {
      warn_errno("read");
      return kExitFailure;
    }
    if (msgsnd(msgqid, &msg[1], kTextLen, 0) == -1) print_line(client.send_failed);
    if (client.receive_type_in_record) msg[0].mtype = client.receive_type;
    sleep(client.pause_seconds);
    const long type = client.receive_type_in_record ? msg[0].mtype : client.receive_type;
    // Only the bytes this receive delivered are printed: a short reply without its NUL must not
    // show what an earlier, longer one left in the record.
    const ssize_t taken = msgrcv(msgqid, &msg[0], kTextLen, type, 0);
    if (taken == -1) {
      print_line(client.receive_failed);
    } else {
      print_bounded(std::span(msg[0].mtext, static_cast<std::size_t>(taken)));
    }
    // A reader on a pipe sees each reply as it comes, and a kill loses nothing.
    if (!flush_stdout()) return kExitFailure;
  }
  return finish_stdout();
}
