// desk_server: stand-in for the desk server. Takes every message addressed to the server from
// the desk queue and prints its sender and text. Creates the queue if absent, removes nothing;
// runs until interrupted.
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/display.h"
#include "common/util.h"
#include "desk/local.h"
#include "peers/stop.h"

namespace {

const char kUsage[] =
    "usage: desk_server\n"
    "Takes every message to SERVER from the desk queue of this folder (\".\", 'M') and prints\n"
    "its sender and text. Runs until it is sent SIGINT (Ctrl-C), SIGTERM or SIGHUP.\n";

// A stop signal came: the server is to take no more messages.
std::atomic<bool> g_stop_signalled{false};
// The server has left its receive for good: the waker may end its wake-ups.
std::atomic<bool> g_server_done{false};
pthread_t g_server;

// Waits for a stop signal, then wakes the server out of its receive until it has seen the stop.
void* wait_for_stop(void* signals) {
  int signal_number = 0;
  sigwait(static_cast<const sigset_t*>(signals), &signal_number);
  g_stop_signalled = true;
  wake_until_done(g_server, g_server_done);
  return nullptr;
}

// Prints one message as the receive delivered it, `got` text bytes: the sender (when the message
// is long enough to hold one) and the line up to its NUL, shown safely, since anyone may write
// to the queue. False if the output failed.
bool show(const MESSAGE& msg, ssize_t got, bool cut) {
  const std::size_t text = static_cast<std::size_t>(got);
  if (text < sizeof msg.msg_fm) {
    std::printf("desk server: from an unknown sender (a message of %zu byte%s): ", text,
                text == 1 ? "" : "s");
  } else {
    std::printf("desk server: from %ld: ", msg.msg_fm);
  }
  const std::size_t room = text < sizeof msg.msg_fm ? 0 : text - sizeof msg.msg_fm;
  const std::size_t len = strnlen(msg.buffer, room);
  const bool has_newline = len > 0 && msg.buffer[len - 1] == '\n';
  // A newline inside the text is escaped, or a message could print lines that pass for the
  // server's own ("desk server: from 1: ..."); only its last one ends the line.
  const std::span<const char> body(msg.buffer, has_newline ? len - 1 : len);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t line =
        std::find(body.begin() + static_cast<std::ptrdiff_t>(at), body.end(), '\n') - body.begin();
    put_shown(stdout, body.subspan(at, line - at), Escape::kLines);
    if (line < body.size()) std::fputs("\\x0a", stdout);
    at = line + 1;
  }
  std::fputs(has_newline ? "\n" : " (no newline)\n", stdout);
  if (cut) std::printf("desk server: (that message was longer than %zu bytes: cut)\n", kDeskTextLen);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  begin_or_exit(argc, argv, kUsage, 0);
  // The stop signals are taken by a thread of their own, which wakes the server from its receive.
  static sigset_t stop_signals = block_stop_signals();
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const int mid = open_queue_or_exit(kDeskQueueKey);
  std::printf("desk server: waiting for messages to SERVER on queue %d\n", mid);
  // An output that cannot be written is found before any message is taken. The thread that
  // takes a stop starts only after this line is out: its wake-up would cut the line's write
  // short, and a stop that comes while it waits for room stays pending until then.
  if (!flush_stdout()) return kExitFailure;
  g_server = pthread_self();
  pthread_t stopper;
  if (const int error = pthread_create(&stopper, nullptr, wait_for_stop, &stop_signals); error != 0) {
    errno = error;
    warn_errno("cannot start the thread that waits for a stop");
    return kExitFailure;
  }
  while (!g_stop_signalled) {
    MESSAGE msg{};
    ssize_t got = msgrcv(mid, &msg, kDeskTextLen, SERVER, 0);
    bool cut = false;
    if (got == -1 && errno == E2BIG) {
      // A message longer than the record: taken cut rather than left at the head of the queue,
      // where it would stop every desk server that comes after.
      got = msgrcv(mid, &msg, kDeskTextLen, SERVER, MSG_NOERROR | IPC_NOWAIT);
      cut = got != -1;
    }
    if (got == -1) {
      if (errno == EINTR || errno == ENOMSG) continue;
      warn_errno("msgrcv");
      g_server_done = true;
      return kExitFailure;
    }
    if (!show(msg, got, cut)) {
      // The message is off the queue and nowhere else: say so, and stop taking more.
      const int saved = errno;
      std::fprintf(
          stderr,
          "%s: a message from %ld was taken and could not be shown: write error on standard output: %s\n",
          program_name(), got >= 8 ? msg.msg_fm : 0L, std::strerror(saved));
      g_server_done = true;
      return kExitFailure;
    }
  }
  g_server_done = true;
  pthread_join(stopper, nullptr);
  std::printf("desk server: stopped\n");
  // On a line-buffered output the line is written by printf itself, and a failed write shows
  // only in the stream's error flag: a flush of the empty buffer would succeed.
  return flush_stdout() ? kExitOk : kExitFailure;
}
