// How a stand-in that waits in queue calls stops on SIGINT, SIGTERM or SIGHUP without losing a
// stop that comes just before a thread enters its wait.
#pragma once

#include <pthread.h>
#include <signal.h>

// Blocks the stop signals in the calling thread and every thread it starts, so that one thread
// takes them with sigwait, and makes SIGUSR1 the wake-up that ends a thread's queue call: its
// handler does nothing, and a write it meets is restarted (queue calls never are, so they end).
// Returns the set of stop signals for sigwait.
inline sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  wake.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &wake, nullptr);
  return stop;
}
