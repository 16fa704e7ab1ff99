// The passes that every chat client runs; see chat.h.
#include <sys/msg.h>
#include <unistd.h>

#include <span>

#include "chat/chat.h"
#include "common/util.h"

void run_passes(int msgqid, const Client& client, int passes, const volatile sig_atomic_t* stopped) {
  // A call that a stop interrupted, or that failed because the stop removed the queue, is no
  // failure to report.
  const auto stopping = [stopped] { return stopped != nullptr && *stopped != 0; };
  mbuf out{};
  mbuf in{};
  for (int i = passes; i != 0 && !stopping(); --i) {
    out.mtype = client.send_type;
    // The line goes straight into the record; read_line zeroes the rest of the field, and the
    // bytes past a shorter bound are never written, so no stale byte travels.
    if (!read_line(std::span(out.mtext, client.line_len)) || stopping()) return;
    if (msgsnd(msgqid, &out, kTextLen, 0) == -1) {
      if (stopping()) return;
      print_line(client.send_failed);
    }
    sleep(client.pause_seconds);
    if (stopping()) return;
    // Only the bytes this receive delivered are printed: a short reply without its NUL must
    // not show what an earlier, longer one left in the record.
    const ssize_t taken = msgrcv(msgqid, &in, kTextLen, client.receive_type, 0);
    if (taken == -1 && stopping()) return;
    if (taken == -1) {
      print_line(client.receive_failed);
    } else {
      print_received(std::span(in.mtext, static_cast<std::size_t>(taken)));
    }
    // A reader on a pipe sees each reply as it comes, and a kill loses nothing.
    if (!flush_stdout()) return;
  }
}
