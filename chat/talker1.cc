// talker1: five passes on its own chat queue, each sending one line of at most 49 bytes for the
// relay, pausing 2 seconds and printing one reply; removes the queue when it is done, and when
// it is stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE.
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>

#include "chat/chat.h"
#include "common/signals.h"
#include "common/usage.h"
#include "common/util.h"

namespace {

constexpr char kUsage[] =
    "usage: talker1\n"
    "Five passes on the chat queue of this folder (key file chat, id 'A'): each reads a line of\n"
    "at most 49 bytes, sends it as type 10, pauses 2 seconds and prints the relay's type-1 reply.\n"
    "Then, or at the end of input, or on SIGINT, SIGTERM, SIGHUP or SIGPIPE, it removes the queue.\n";

constexpr int kPasses = 5;
constexpr Client kTalker1{.send_type = kClientLine,
                          .receive_type = kTalker1Reply,
                          .line_len = 50,
                          .pause_seconds = 2,
                          .send_failed = "talker1:sending error",
                          .receive_failed = "client : receiving error"};

volatile sig_atomic_t g_stop_signal = 0;
volatile int g_msgqid = -1;

// A queue left behind would hold the reply to a line of this run, and the next talker1 would
// print it as the answer to its own first line. The handler removes the queue at once, which
// also ends a send or receive waiting on it, and puts an empty input in place of the real one,
// so that a read about to start ends too (each call is safe in a handler). The passes see the
// stop and end without a failure line, and main ends by the same signal.
void stop(int signal_number) {
  const int saved = errno;
  g_stop_signal = signal_number;
  msgctl(g_msgqid, IPC_RMID, nullptr);
  const int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (empty != -1) {
    dup2(empty, STDIN_FILENO);
    close(empty);
  }
  errno = saved;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  // The handler is in place before the queue exists, and the stop signals wait while it is made,
  // so that no stop can come between the making and the handler. The handler may run again for
  // a second signal: each of its steps can be done twice.
  const sigset_t stops = catch_stop_signals(stop, Sigpipe::kStop);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &stops, &before);
  const int msgqid = open_queue_or_exit(kChatQueueKey);
  g_msgqid = msgqid;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  // A write that fails because a stop signal came (SIGPIPE) is the stop, not an error to report.
  silence_output_errors_on_stop(&g_stop_signal);

  run_passes(msgqid, kTalker1, kPasses, &g_stop_signal);
  // The queue goes whatever happened in the passes; a removal refused to a non-owner is not an
  // error of ours.
  msgctl(msgqid, IPC_RMID, nullptr);
  const int status = finish();
  end_by_stop_signal(g_stop_signal);
  return status;
}
