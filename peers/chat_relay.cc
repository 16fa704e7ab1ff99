// chat_relay: stand-in for the chat relay. On the chat queue it answers every type-10 line
// with a type-1 reply; on the "q" queue it forwards talker3's type-3 lines to talker2 as type 2
// and leaves type 10 to talker3. It creates and removes no queue: it joins each queue once a
// client has made it, and joins it anew after talker1 removes it. Runs until interrupted.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "chat/chat.h"
#include "common/display.h"
#include "common/util.h"
#include "peers/stop.h"

namespace {

const char kUsage[] =
    "usage: chat_relay\n"
    "Relays for the chat clients in this folder: answers talker1's type-10 lines on the chat\n"
    "queue with type 1, and forwards talker3's type-3 lines on the q queue to talker2 as type 2.\n"
    "Runs until it is sent SIGINT (Ctrl-C), SIGTERM or SIGHUP.\n";

std::atomic<bool> g_stop{false};
// Set once every serving thread has started (or one could not be): none takes a message before,
// so that a relay that cannot serve both queues ends with nothing taken.
std::atomic<bool> g_go{false};

// How long a relay without a usable queue waits before it looks again: no call waits for a
// queue to appear, and a queue it may not use gives no sign when that changes.
constexpr useconds_t kLookAgainMicros = 100'000;

// The text up to its NUL, quoted and shown safely: it came from a queue anyone may write.
std::string shown(const char* text) {
  std::string s;
  append_quoted(s, std::string_view(text, strnlen(text, kTextLen)));
  return s;
}

std::atomic<bool> g_output_failed{false};
// A line it took could be neither passed on nor put back, and was named on standard error: the
// relay's status says so.
std::atomic<bool> g_line_lost{false};

// Prints a line of the relay's log. Whoever watches the relay must learn of what it relays: the
// first line that cannot be written is said on standard error, with `lost` (what that line
// was about), and stops the relay, which then ends with a failure.
__attribute__((format(printf, 2, 3))) void say(const char* lost, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int printed = std::vprintf(format, args);
  va_end(args);
  if (printed >= 0 && std::ferror(stdout) == 0) return;
  const int saved = errno;
  if (g_output_failed.exchange(true)) {
    // The other thread may have taken a message before the stop reached it: that loss is said
    // too, in a line of its own.
    if (*lost != '\0') std::fprintf(stderr, "%s: %s (standard output failed)\n", program_name(), lost);
    return;
  }
  std::fprintf(stderr, "%s: write error on standard output: %s%s%s\n", program_name(), std::strerror(saved),
               *lost != '\0' ? "; " : "", lost);
  kill(getpid(), SIGTERM);  // main waits for the stop signals and stops the threads
}

// One queue the relay serves, in a thread of its own that waits in the queue calls.
struct Served {
  const char* name;
  KeyFile key_file;
  long take_type;
  long reply_type;
  bool echo;  // answer with a reply of its own instead of forwarding the text
};

mbuf reply_to(const Served& q, const mbuf& in) {
  mbuf reply{};
  reply.mtype = q.reply_type;
  if (q.echo) {
    // The reply is a whole line, cut to fit the text with its NUL. The text is read up to its
    // NUL or the end of its field: anyone may fill all 100 bytes.
    std::string text = std::string("relay heard: ") + std::string(in.mtext, strnlen(in.mtext, kTextLen));
    if (text.back() != '\n') text += '\n';
    if (text.size() > kTextLen - 1) {
      text.resize(kTextLen - 2);
      text += '\n';
    }
    std::memcpy(reply.mtext, text.data(), text.size());
  } else {
    std::memcpy(reply.mtext, in.mtext, kTextLen);
  }
  return reply;
}

// Reports once that the queue may not be used, until it can be used again.
void refused(const Served& q, key_t key, const char* call, bool* reported) {
  if (!*reported) {
    char queue[300];
    std::fprintf(stderr, "%s: %s: %s: %s; waiting until it may be used\n", program_name(),
                 object_name(queue, "queue", q.key_file, key), call, std::strerror(errno));
    *reported = true;
  }
  usleep(kLookAgainMicros);
}

bool queue_gone() { return errno == EIDRM || errno == EINVAL; }

// A line taken (`in`, `got` bytes of text) whose reply could not be sent: the stop came while
// the send waited for room, or the queue went. It goes back on its queue where that has room;
// where it cannot (the queue is the one that is full, or gone), it is named on standard error
// and the relay ends with a failure, so that the line is lost said, never unsaid.
void account_for_unsent(const Served& q, int qid, const mbuf& in, ssize_t got) {
  const int send_error = errno;
  if (!queue_gone() && msgsnd(qid, &in, static_cast<std::size_t>(got), IPC_NOWAIT) == 0) {
    say("a line it put back is not shown",
        "chat_relay: %s queue: put back type %ld %s (its reply could not be sent)\n", q.name, q.take_type,
        shown(in.mtext).c_str());
    return;
  }
  const int error = send_error == EINTR ? errno : send_error;
  g_line_lost = true;
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s: %s queue: a line it took could be neither passed on nor put back (%s): type %ld %s\n",
               program_name(), q.name, std::strerror(error), q.take_type, shown(in.mtext).c_str());
}

// Serves the queue `qid` until it is removed or the relay stops.
void serve_queue(const Served& q, key_t key, int qid) {
  bool reported = false;
  while (!g_stop) {
    mbuf in{};
    const ssize_t got = msgrcv(qid, &in, kTextLen, q.take_type, MSG_NOERROR);
    if (got == -1) {
      if (queue_gone()) return;
      if (errno != EINTR) refused(q, key, "msgrcv", &reported);
      continue;
    }
    say("a line it took is not shown", "chat_relay: %s queue: took type %ld %s\n", q.name, q.take_type,
        shown(in.mtext).c_str());
    const mbuf reply = reply_to(q, in);
    while (msgsnd(qid, &reply, kTextLen, 0) == -1) {
      if (queue_gone() || g_stop) {
        account_for_unsent(q, qid, in, got);
        return;
      }
      if (errno != EINTR) refused(q, key, "msgsnd", &reported);
    }
    say("a reply it sent is not shown", "chat_relay: %s queue: sent type %ld %s\n", q.name, q.reply_type,
        shown(reply.mtext).c_str());
    reported = false;
  }
}

void serve(const Served& q, std::atomic<bool>* done) {
  bool missing_reported = false;
  g_go.wait(false);
  while (!g_stop) {
    const key_t key = ftok(q.key_file.path, q.key_file.project_id);
    if (key == -1 && !missing_reported) {
      // Said once: a relay started before its clients' folder is ready waits for the file; one
      // it cannot use is said with the cause the failing call gave.
      const int error = errno;
      if (error == ENOENT) {
        warn_missing_key_file(q.key_file.path, "; waiting for it");
      } else {
        char path[256];
        std::fprintf(stderr, "%s: key file %s: %s; waiting until it may be used\n", program_name(),
                     shown_name(path, q.key_file.path), std::strerror(error));
      }
      missing_reported = true;
    }
    const int qid = key == -1 ? -1 : msgget(key, 0);
    if (qid == -1) {
      usleep(kLookAgainMicros);
      continue;
    }
    missing_reported = false;
    say("", "chat_relay: joined the %s queue (id %d)\n", q.name, qid);
    serve_queue(q, key, qid);
    if (!g_stop) say("", "chat_relay: the %s queue was removed; waiting for a new one\n", q.name);
  }
  *done = true;
}

}  // namespace

int main(int argc, char* argv[]) {
  begin_or_exit(argc, argv, kUsage, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The serving threads never take the stop signals: main waits for them and then wakes each
  // thread out of its queue call.
  const sigset_t stop_signals = block_stop_signals();

  std::printf("chat_relay: serving the chat queue (type 10 -> type 1) and the q queue (type 3 -> type 2)\n");
  // An output that cannot be written is found before anything is taken.
  if (!flush_stdout()) return kExitFailure;
  std::atomic<bool> chat_done{false};
  std::atomic<bool> q_done{false};
  // A thread that cannot be had (no memory, a process limit) is said and ends the run with a
  // failure; a relay serving one queue of two would look as if it served both.
  std::thread chat;
  std::thread q;
  try {
    chat = std::thread(serve, Served{"chat", kChatQueueKey, kClientLine, kTalker1Reply, true}, &chat_done);
    q = std::thread(serve, Served{"q", kQQueueKey, kTalker3Line, kTalker2Reply, false}, &q_done);
  } catch (const std::system_error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot start a thread to serve a queue: %s\n", program_name(), e.what());
    // The thread that did start has taken nothing yet: it ends before its first call.
    g_stop = true;
    g_go = true;
    g_go.notify_all();
    if (chat.joinable()) chat.join();
    return kExitFailure;
  }
  g_go = true;
  g_go.notify_all();
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  g_stop = true;
  // Each thread is woken out of its queue call, however often it takes, to see the stop.
  for (auto [t, done] : {std::pair{&chat, &chat_done}, std::pair{&q, &q_done}}) {
    wake_until_done(t->native_handle(), *done);
    t->join();
  }
  if (g_output_failed) return kExitFailure;
  std::printf("chat_relay: stopped\n");
  return flush_stdout() && !g_line_lost ? kExitOk : kExitFailure;
}
