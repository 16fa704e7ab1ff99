// What the two launchers share: a child that cannot become its program ends as a shell's child
// does, and the child's end is passed on as a shell reports it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/display.h"
#include "common/util.h"

// For the child, once exec has returned: says why `program` could not be started and ends the
// child with kExitCannotStart. _exit, not exit: the parent's buffers are the parent's to flush.
[[noreturn]] inline void exit_cannot_start(const char* program) {
  const int error = errno;
  char shown[256];
  char what[300];
  std::snprintf(what, sizeof what, "%s: exec", shown_name(shown, program));
  warn_error(what, error);
  _exit(kExitCannotStart);
}

// Waits for `child` and gives its status as a shell reports it: the exit status, or 128 and the
// number of the signal that ended it; -1 where the wait failed, said on standard error.
inline int wait_for_status(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) == -1) {
    warn_errno("waitpid");
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
