// msg_peer: a party to the watch tests' exchanges, in a process of its own so that ipc_watch
// names it. Usage:
//   msg_peer [--name HEX] [--every MS] send QID COUNT SEED   sends the exchange's messages 0..COUNT-1
//   msg_peer [--name HEX] receive QID COUNT     takes COUNT messages of any type, waiting
//   msg_peer [--name HEX] peek QID POSITION     copies a message with MSG_COPY
//   msg_peer [--name HEX] unfilled QID          takes a message into a page it may not write
//   msg_peer [--name HEX] race QID BACK TRIALS  two threads, TRIALS times: one sends a long
//                                               message on QID and waits for its answer on
//                                               BACK; the other, told the send begins, takes
//                                               it after a pause 10 ns longer each time (to
//                                               8 us), looks at BACK and answers there
//   msg_peer [--name HEX] remove QID            removes the queue
//   msg_peer [--name HEX] text QID TYPE HEX     sends one message of these bytes
//   msg_peer [--name HEX] lone - HEX            makes a private queue, sends these bytes on it
//                                               as type 1 and removes it
//   msg_peer [--name HEX] lone wait HEX         the same once a line has come on standard input
//   msg_peer [--name HEX] keyed KEY             makes or opens the queue of KEY, takes a message
//   msg_peer [--name HEX] caught QID receive|send plain|restart
//                                               handles SIGUSR1 (under SA_RESTART with restart),
//                                               then takes a message, or sends one byte of type
//                                               1; a call that fails with EINTR is said so on
//                                               standard output and made again
// --name sets the process's name to the bytes HEX spells, as any process may name itself.
// --every MS paces send and receive: a message each MS milliseconds, as a steady producer or
// consumer does.
// Exits 0 when every call went through, else 1 with the failed call on standard error.
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helpers/msg_peer.h"

namespace {

std::string unhex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    out += static_cast<char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16));
  return out;
}

int failed(const char* call) {
  std::perror(call);
  return 1;
}

// The longest text the tracer captures whole: the slowest send's record to make.
constexpr std::size_t kLong = 8192;

void caught(int) {}

struct Buffer {
  long type;
  char text[65536];
};

}  // namespace

int main(int argc, char* argv[]) {
  int at = 1;
  if (argc > 2 && std::strcmp(argv[1], "--name") == 0) {
    const std::string name = unhex(argv[2]);
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    at = 3;
  }
  long every_ms = 0;
  if (argc - at > 2 && std::strcmp(argv[at], "--every") == 0) {
    every_ms = std::atol(argv[at + 1]);
    at += 2;
  }
  // The pace is kept against the clock, so that a slow call does not slow the rate.
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const auto pace = [&] {
    if (every_ms <= 0) return;
    next.tv_nsec += every_ms * 1000000L;
    next.tv_sec += next.tv_nsec / 1000000000L;
    next.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  };
  if (argc - at < 2) {
    std::fprintf(stderr, "usage: msg_peer [--name HEX] send|receive|peek|remove|text QID ...\n");
    return 2;
  }
  const std::string what = argv[at];
  const int qid = std::atoi(argv[at + 1]);
  const auto arg = [&](int i) { return at + i < argc ? argv[at + i] : "0"; };
  static Buffer b;
  if (what == "send") {
    const std::size_t count = std::strtoul(arg(2), nullptr, 10);
    const unsigned seed = static_cast<unsigned>(std::strtoul(arg(3), nullptr, 10));
    for (std::size_t i = 0; i < count; ++i) {
      const std::string text = exchange_text(i, seed);
      b.type = exchange_type(i);
      std::memcpy(b.text, text.data(), text.size());
      if (msgsnd(qid, &b, text.size(), 0) == -1) return failed("msgsnd");
      pace();
    }
  } else if (what == "receive") {
    const std::size_t count = std::strtoul(arg(2), nullptr, 10);
    for (std::size_t i = 0; i < count; ++i) {
      if (msgrcv(qid, &b, sizeof b.text, 0, 0) == -1) return failed("msgrcv");
      pace();
    }
  } else if (what == "peek") {
    if (msgrcv(qid, &b, sizeof b.text, std::atol(arg(2)), MSG_COPY | IPC_NOWAIT) == -1)
      return failed("msgrcv MSG_COPY");
  } else if (what == "unfilled") {
    // The kernel takes the message off the queue before it copies it out, here to a page it
    // may not write.
    void* closed = mmap(nullptr, sizeof b, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (closed == MAP_FAILED) return failed("mmap");
    if (msgrcv(qid, closed, sizeof b.text, 0, IPC_NOWAIT) != -1 || errno != EFAULT) return failed("msgrcv");
  } else if (what == "race") {
    const int back = std::atoi(arg(2));
    const long trials = std::atol(arg(3));
    std::atomic<long> go{-1};
    std::atomic<bool> failed_call{false};
    std::thread taker([&] {
      static Buffer t;
      for (long i = 0; i < trials; ++i) {
        long now = -1;
        while ((now = go.load(std::memory_order_acquire)) < i) {
        }
        if (now >= trials) break;  // the sender gave up
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(i % 800 * 10);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (msgrcv(qid, &t, 1, 0, MSG_NOERROR) == -1) failed_call = true;
        // The quickest call there is next: a look at the answers' queue, where none waits.
        if (msgrcv(back, &t, 1, 9, IPC_NOWAIT) != -1 || errno != ENOMSG) failed_call = true;
        t.type = 9;
        if (msgsnd(back, &t, 1, 0) == -1) failed_call = true;
      }
    });
    std::memset(b.text, 'r', kLong);
    for (long i = 0; i < trials && !failed_call; ++i) {
      b.type = 1;
      go.store(i, std::memory_order_release);
      if (msgsnd(qid, &b, kLong, 0) == -1 || msgrcv(back, &b, sizeof b.text, 9, 0) == -1) failed_call = true;
    }
    go.store(trials, std::memory_order_release);
    taker.join();
    if (failed_call) return failed("msgsnd or msgrcv");
  } else if (what == "remove") {
    if (msgctl(qid, IPC_RMID, nullptr) == -1) return failed("msgctl IPC_RMID");
  } else if (what == "text") {
    const std::string text = unhex(arg(3));
    b.type = std::atol(arg(2));
    std::memcpy(b.text, text.data(), text.size() < sizeof b.text ? text.size() : sizeof b.text);
    if (msgsnd(qid, &b, text.size(), 0) == -1) return failed("msgsnd");
  } else if (what == "lone") {
    const std::string text = unhex(arg(2));
    char line[64];
    if (std::strcmp(argv[at + 1], "wait") == 0 && std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    const int own = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (own == -1) return failed("msgget");
    b.type = 1;
    std::memcpy(b.text, text.data(), text.size() < sizeof b.text ? text.size() : sizeof b.text);
    const bool sent = msgsnd(own, &b, text.size(), 0) == 0;
    if (msgctl(own, IPC_RMID, nullptr) == -1 || !sent) return failed(sent ? "msgctl IPC_RMID" : "msgsnd");
  } else if (what == "keyed") {
    const int keyed = msgget(static_cast<key_t>(std::strtol(argv[at + 1], nullptr, 0)), IPC_CREAT | 0600);
    if (keyed == -1) return failed("msgget");
    if (msgrcv(keyed, &b, sizeof b.text, 0, 0) == -1) return failed("msgrcv");
  } else if (what == "caught") {
    struct sigaction sa {};
    sa.sa_handler = caught;
    sa.sa_flags = std::strcmp(arg(3), "restart") == 0 ? SA_RESTART : 0;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr) == -1) return failed("sigaction");
    const bool send = std::strcmp(arg(2), "send") == 0;
    b.type = 1;
    b.text[0] = 's';
    while ((send ? msgsnd(qid, &b, 1, 0) : msgrcv(qid, &b, sizeof b.text, 0, 0)) == -1) {
      if (errno != EINTR) return failed(send ? "msgsnd" : "msgrcv");
      if (write(STDOUT_FILENO, "EINTR\n", 6) != 6) return failed("write");
    }
  } else {
    std::fprintf(stderr, "msg_peer: unknown action\n");
    return 2;
  }
  return 0;
}
