// chat_relay: stand-in for the chat relay. On the chat queue it answers every type-10 line
// with a type-1 reply; on the "q" queue it forwards talker3's type-3 lines to talker2 as type 2
// and leaves type 10 to talker3. It creates and removes no queue: it joins each queue once a
// client has made it, and joins it anew after talker1 removes it. Runs until interrupted.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "chat/chat.h"

namespace {

volatile sig_atomic_t g_stop = 0;

std::string shown(const char* text) {
  std::string s = "\"";
  for (const char* p = text; p < text + kTextLen && *p != '\0'; ++p) {
    if (*p == '\n') {
      s += "\\n";
    } else if (*p == '"' || *p == '\\') {
      s += '\\';
      s += *p;
    } else {
      s += *p;
    }
  }
  return s + "\"";
}

// One queue the relay serves: where it is, what it takes, and a reply waiting for room.
struct Served {
  const char* name;
  const char* key_path;
  long take_type;
  long reply_type;
  bool echo;  // answer with a reply of its own instead of forwarding the text
  int qid = -1;
  bool pending = false;
  mbuf reply{};
};

void join(Served& q) {
  const key_t key = ftok(q.key_path, kProjectId);
  if (key == -1) return;
  q.qid = msgget(key, 0);
  if (q.qid != -1) std::printf("relay: joined the %s queue (id %d)\n", q.name, q.qid);
}

// Returns true if it did something.
bool serve(Served& q) {
  if (q.qid == -1) {
    join(q);
    if (q.qid == -1) return false;
  }
  if (!q.pending) {
    mbuf in{};
    if (msgrcv(q.qid, &in, kTextLen, q.take_type, IPC_NOWAIT | MSG_NOERROR) == -1) {
      if (errno == EIDRM || errno == EINVAL) {
        std::printf("relay: the %s queue was removed; waiting for a new one\n", q.name);
        q.qid = -1;
      }
      return false;
    }
    in.mtext[kTextLen - 1] = '\0';
    q.reply = mbuf{};
    q.reply.mtype = q.reply_type;
    if (q.echo) {
      // The reply is a whole line, cut to fit the text with its NUL.
      std::string text = std::string("relay heard: ") + in.mtext;
      if (text.back() != '\n') text += '\n';
      if (text.size() > kTextLen - 1) {
        text.resize(kTextLen - 2);
        text += '\n';
      }
      std::memcpy(q.reply.mtext, text.data(), text.size());
    } else {
      std::memcpy(q.reply.mtext, in.mtext, kTextLen);
    }
    std::printf("relay: %s queue: took type %ld %s\n", q.name, q.take_type, shown(in.mtext).c_str());
    q.pending = true;
  }
  if (msgsnd(q.qid, &q.reply, kTextLen, IPC_NOWAIT) == -1) {
    if (errno == EIDRM || errno == EINVAL) {
      q.qid = -1;
      q.pending = false;
    }
    return false;
  }
  std::printf("relay: %s queue: sent type %ld %s\n", q.name, q.reply_type, shown(q.reply.mtext).c_str());
  q.pending = false;
  return true;
}

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Served chat{"chat", kChatKeyPath, kToRelay, kToTalker1, true};
  Served q{"q", kQKeyPath, kToOutside, kToTalker2, false};
  std::printf("relay: serving the chat queue (type 10 -> type 1) and the q queue (type 3 -> type 2)\n");
  while (g_stop == 0) {
    // Both queues get their turn every time round.
    const bool chat_busy = serve(chat);
    const bool q_busy = serve(q);
    const bool busy = chat_busy || q_busy;
    // No queue call waits on two queues at once: look again after a short nap.
    if (!busy) {
      const timespec nap{0, 2'000'000};
      nanosleep(&nap, nullptr);
    }
  }
  std::printf("relay: stopped\n");
  return 0;
}
