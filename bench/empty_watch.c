/* Attaches do-nothing programs where ipc_watch's tracer attaches for the queues, and holds them
 * until SIGTERM or SIGINT: the cost of the tracepoints themselves, for scripts/bench-watch.
 *   empty_watch            the message-queue calls' tracepoints and the wake-ups
 *   empty_watch calls      the calls' tracepoints only
 *   empty_watch 32-bit     those and the wake-ups, and every call's entry and exit, as
 *                          ipc_watch --32-bit
 * Says "empty_watch: attached" on stderr once they are in place. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "bench/empty_watch.skel.h"

static volatile sig_atomic_t g_stop = 0;
static void on_stop(int sig) {
  (void)sig;
  g_stop = 1;
}

int main(int argc, char* argv[]) {
  const int calls_only = argc == 2 && strcmp(argv[1], "calls") == 0;
  const int every_call = argc == 2 && strcmp(argv[1], "32-bit") == 0;
  if (argc > 2 || (argc == 2 && !calls_only && !every_call)) {
    fprintf(stderr, "usage: empty_watch [calls|32-bit]\n");
    return 2;
  }
  struct empty_watch_bpf* s = empty_watch_bpf__open();
  if (s == NULL) {
    fprintf(stderr, "empty_watch: opening the programs: %s\n", strerror(errno));
    return 1;
  }
  if (calls_only) bpf_program__set_autoload(s->progs.on_waking, false);
  bpf_program__set_autoload(s->progs.every_enter, every_call);
  bpf_program__set_autoload(s->progs.every_exit, every_call);
  int err = empty_watch_bpf__load(s);
  if (err == 0) err = empty_watch_bpf__attach(s);
  if (err != 0) {
    fprintf(stderr, "empty_watch: loading or attaching the programs: %s\n", strerror(-err));
    empty_watch_bpf__destroy(s);
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  fprintf(stderr, "empty_watch: attached\n");
  while (!g_stop) pause();
  empty_watch_bpf__destroy(s);
  return 0;
}
