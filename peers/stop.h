// How a stand-in that waits in queue calls stops on SIGINT, SIGTERM or SIGHUP without losing a
// stop that comes just before a thread enters its wait.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "common/signals.h"

// Blocks the stop signals in the calling thread and every thread it starts, so that one thread
// takes them with sigwait, and makes SIGUSR1 the wake-up that ends a thread's call: its handler
// does nothing and nothing is restarted, so a queue call ends, and so does a write blocked on an
// output nobody reads (a full pipe, a terminal held by Ctrl-S), which would otherwise keep the
// stand-in from its stop for ever. SIGPIPE is ignored: a reader that goes is an output failure,
// said with what it lost, not a silent death with a message taken and never shown.
// Returns the set of stop signals for sigwait.
inline sigset_t block_stop_signals() {
  const sigset_t stop = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  sigaction(SIGUSR1, &wake, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Wakes `thread` out of its queue call with SIGUSR1 until it says it is `done`. Once is not
// enough: a wake-up that comes just before the thread enters its call ends nothing, and the
// thread would wait there for ever.
inline void wake_until_done(pthread_t thread, const std::atomic<bool>& done) {
  while (!done) {
    pthread_kill(thread, SIGUSR1);
    usleep(1000);
  }
}
