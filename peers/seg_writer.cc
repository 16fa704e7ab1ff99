// seg_writer: stand-in for the segment writer. Creates the desk segment under the key of
// "shmfile" and 'S' (1024 bytes unless a size is given) with permissions 0666 and writes TEXT at
// its start, NUL-terminated where there is room.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desk/local.h"

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: seg_writer TEXT [SIZE]\n");
    return 2;
  }
  const std::size_t size = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : kSegmentSize;
  const key_t key = ftok(kSegmentKeyPath, SHM_KEY);
  const int id = key == -1 ? -1 : shmget(key, size, IPC_CREAT | 0666);
  if (id == -1) {
    std::fprintf(stderr, "seg_writer: desk segment: %s\n", std::strerror(errno));
    return 1;
  }
  char* const mem = static_cast<char*>(shmat(id, nullptr, 0));
  if (mem == reinterpret_cast<char*>(-1)) {
    std::fprintf(stderr, "seg_writer: shmat: %s\n", std::strerror(errno));
    return 1;
  }
  const std::size_t len = std::strlen(argv[1]) < size ? std::strlen(argv[1]) : size;
  std::memcpy(mem, argv[1], len);
  if (len < size) mem[len] = '\0';
  shmdt(mem);
  std::printf("seg_writer: wrote %zu bytes into segment %d\n", len, id);
  return 0;
}
