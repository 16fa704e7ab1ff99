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
