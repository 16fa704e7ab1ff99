// ipc_tidy: removes the queue (q) or segment (m) that stands under the key of PATH and ID, if
// there is one. The demonstration uses it to leave nothing behind; by hand it clears what the
// programs left. Nothing under the key is not an error; a removal that fails is.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/util.h"
#include "common/usage.h"

namespace {
const char kUsage[] =
    "usage: ipc_tidy q|m PATH ID\n"
    "Removes the queue (q) or the segment (m) under the key of PATH and the one-character ID,\n"
    "if one stands there; nothing there is not an error.\n";
}  // namespace

int main(int argc, char* argv[]) {
  help_if_asked(argc, argv, kUsage);
  ObjectArgs args{};
  if (!object_args(argc, argv, &args)) return usage_error(kUsage);
  const bool queue = args.queue;
  const key_t key = key_or_exit(args.path, args.id);
  const int id = queue ? msgget(key, 0) : shmget(key, 0, 0);
  if (id == -1 && errno == ENOENT) return 0;
  if (id == -1 || (queue ? msgctl(id, IPC_RMID, nullptr) : shmctl(id, IPC_RMID, nullptr)) == -1) {
    std::fprintf(stderr, "ipc_tidy: %s under key 0x%08x (file %s, id '%c'): %s\n",
                 queue ? "queue" : "segment", static_cast<unsigned>(key), args.path, args.id,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
