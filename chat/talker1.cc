// talker1: five passes on its own chat queue, each sending one line, pausing and printing one
// reply; removes the queue when it is done.
#include <sys/msg.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include "chat/chat.h"

namespace {

constexpr int kPasses = 5;
constexpr unsigned kPauseSeconds = 2;
constexpr std::size_t kNameLen = 50;

}  // namespace

int main() {
  const int msgqid = open_queue_or_exit(kChatKeyPath, kProjectId);
  mbuf msgs{};
  mbuf msgr{};
  char name[kNameLen] = {};
  int status = kExitOk;

  for (int i = kPasses; i > 0; --i) {
    msgs.mtype = kToRelay;
    const LineRead got = read_line(name);
    if (got == LineRead::kEnd) break;
    if (got == LineRead::kError) {
      warn_errno("read");
      status = kExitFailure;
      break;
    }
    // strncpy pads the rest of the text with zeros, so no byte of an earlier line travels.
    std::strncpy(msgs.mtext, name, kTextLen);
    if (msgsnd(msgqid, &msgs, kTextLen, 0) == -1) print_line("talker1:sending error");
    sleep(kPauseSeconds);
    // Only the bytes this receive delivered are printed: a short reply without its NUL must not
    // show what an earlier, longer one left in the record.
    const ssize_t taken = msgrcv(msgqid, &msgr, kTextLen, kToTalker1, 0);
    if (taken == -1) {
      print_line("client : receiving error");
    } else {
      print_bounded(std::span(msgr.mtext, static_cast<std::size_t>(taken)));
    }
    // A reader on a pipe sees each reply as it comes, and a kill loses nothing.
    if (!flush_stdout()) {
      status = kExitFailure;
      break;
    }
  }

  // The queue goes whatever happened in the passes; a removal refused to a non-owner is not an
  // error of ours.
  msgctl(msgqid, IPC_RMID, nullptr);
  if (status != kExitOk) return status;
  return finish_stdout();
}
