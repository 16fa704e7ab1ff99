// Loads ipc_watch's tracer for the queues of its own IPC namespace and only counts the records
// it reads, until SIGTERM or SIGINT: what the tracer's kernel side and the ring cost without the
// watch's shadow, order and output, for scripts/bench-watch. Says "count_watch: attached" on
// stderr once attached, and at the end "count_watch: N events shown, M lost".
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "watch/trace.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void count(void* n, const watch_event&) { ++*static_cast<unsigned long long*>(n); }

}  // namespace

int main() {
  struct stat ns {};
  if (stat("/proc/self/ns/ipc", &ns) != 0) {
    std::perror("count_watch: /proc/self/ns/ipc");
    return 1;
  }
  std::string why;
  Tracer* t =
      start_tracer(static_cast<unsigned>(ns.st_ino), -1, 0, ObjectKind::kQueue, false, false, 0, &why);
  if (t == nullptr) {
    std::fprintf(stderr, "count_watch: cannot trace: %s\n", why.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::fprintf(stderr, "count_watch: attached\n");
  unsigned long long n = 0;
  bool read = true;
  while (g_stop == 0 && read) read = read_tracer(t, 100, count, &n);
  if (read) read = drain_tracer(t, count, &n);
  std::fprintf(stderr, "count_watch: %llu events shown, %llu lost\n", n, lost_by_tracer(t));
  stop_tracer(t);
  return read ? 0 : 1;
}
