// ipc_tidy: removes the queue (q) or segment (m) that stands under the key of PATH and ID, or
// every queue and segment under the key files of a working folder, where there is one. The
// demonstration uses it to leave nothing behind; by hand it clears what the programs left.
// Nothing under a key is not an error; a removal that fails is.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/usage.h"
#include "common/util.h"

namespace {
const char kUsage[] =
    "usage: ipc_tidy q|m PATH ID\n"
    "       ipc_tidy DIR\n"
    "Removes the queue (q) or the segment (m) under the key of PATH and the one-character ID,\n"
    "if one stands there; nothing there is not an error. With DIR, removes every queue and\n"
    "segment under the key files of that working folder (chat, q, the folder itself, shmfile)\n"
    "that exist.\n";

// Removes what stands under the key of `file`; true unless its key or a removal failed, each
// said. A folder's other key files are still tidied after one fails.
bool tidy(KeyFile file, bool queue) {
  const key_t key = key_or_warn(file);
  if (key == -1) return false;
  const int id = queue ? msgget(key, 0) : shmget(key, 0, 0);
  if (id == -1 && errno == ENOENT) return true;
  if (id == -1 || (queue ? msgctl(id, IPC_RMID, nullptr) : shmctl(id, IPC_RMID, nullptr)) == -1) {
    warn_object_errno(queue ? "queue" : "segment", file, key);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  help_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  ObjectArgs args{};
  if (object_args(argc, argv, &args)) return tidy({args.path, args.id}, args.queue) ? kExitOk : kExitFailure;
  if (argc != 2 || argv[1][0] == '-') return usage_error(kUsage);
  bool tidied = true;
  for (const SystemObject& object : kSystemObjects) {
    const std::string path = std::string(argv[1]) + "/" + object.key.path;
    // A folder may lack some key files: nothing can stand under a key that has no file.
    if (access(path.c_str(), F_OK) == -1 && errno == ENOENT) continue;
    tidied = tidy({path.c_str(), object.key.id}, object.queue) && tidied;
  }
  return tidied ? kExitOk : kExitFailure;
}
