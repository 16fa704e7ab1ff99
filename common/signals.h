// The signals that stop a command of ours, named once: Ctrl-C (SIGINT), a plain kill (SIGTERM)
// and a terminal that went (SIGHUP); and SIGPIPE for a program whose reader going is a stop too
// (talker1), where every other command takes it as an output failure.
#pragma once

#include <signal.h>

#include <cstddef>
#include <span>

// Whether a reader that goes stops the program (talker1) or is an output failure to say.
enum class Sigpipe { kOutputFailure, kStop };

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The stop signals, a list, SIGPIPE among them only where it stops the program.
constexpr std::span<const int> stop_signals(Sigpipe sigpipe = Sigpipe::kOutputFailure) {
  return {kStopSignals, std::size(kStopSignals) - (sigpipe == Sigpipe::kStop ? 0 : 1)};
}

// The same as a set, to block them or wait for them.
inline sigset_t stop_signal_set(Sigpipe sigpipe = Sigpipe::kOutputFailure) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : stop_signals(sigpipe)) sigaddset(&set, s);
  return set;
}

// Puts `handler` in place for each stop signal, but for one ignored at the start: a shell starts
// a background job with SIGINT ignored, so that Ctrl-C meant for the foreground leaves it be
// (nohup does the same for SIGHUP). No SA_RESTART: a pause or a read ends at once. Returns the
// signals caught, to block while what the handler needs is being made.
inline sigset_t catch_stop_signals(void (*handler)(int), Sigpipe sigpipe) {
  sigset_t caught;
  sigemptyset(&caught);
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (const int s : stop_signals(sigpipe)) {
    struct sigaction was {};
    if (sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaddset(&caught, s);
    sigaction(s, &sa, nullptr);
  }
  return caught;
}

// Ends the program by `signal`, as it would have ended without a handler, once it has cleaned
// up; nothing for 0 (no stop came).
inline void end_by_stop_signal(int signal) {
  if (signal == 0) return;
  const struct sigaction by_default {};  // SIG_DFL
  sigaction(signal, &by_default, nullptr);
  raise(signal);
}
