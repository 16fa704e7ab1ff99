// ipc_tidy: removes the queue (q) or segment (m) that stands under the key of PATH and ID, if
// there is one. The demonstration uses it to leave nothing behind.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  if (argc != 4 || std::strlen(argv[3]) != 1 ||
      (std::strcmp(argv[1], "q") != 0 && std::strcmp(argv[1], "m") != 0)) {
    std::fprintf(stderr, "usage: ipc_tidy q|m PATH ID\n");
    return 2;
  }
  const key_t key = ftok(argv[2], argv[3][0]);
  if (key == -1) return 0;
  if (argv[1][0] == 'q') {
    const int id = msgget(key, 0);
    if (id != -1 && msgctl(id, IPC_RMID, nullptr) == -1) std::perror("ipc_tidy: msgctl");
  } else {
    const int id = shmget(key, 0, 0);
    if (id != -1 && shmctl(id, IPC_RMID, nullptr) == -1) std::perror("ipc_tidy: shmctl");
  }
  return 0;
}
