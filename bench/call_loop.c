/* Calls a second of getppid(2), a call that no watch follows, for what a watch costs the calls
 * it does not show (scripts/bench-watch): its tracer runs at every call of the machine when it
 * follows the 32-bit entry. Usage: call_loop SECONDS. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: call_loop SECONDS\n");
    return 2;
  }
  const double seconds = atof(argv[1]);
  long calls = 0;
  const double began = now();
  double ended = began;
  do {
    /* Through syscall(2): the C library may answer getppid from a cache of its own. */
    for (int i = 0; i < 10000; ++i, ++calls) syscall(SYS_getppid);
    ended = now();
  } while (ended - began < seconds);
  printf("%.0f\n", (double)calls / (ended - began));
  return 0;
}
