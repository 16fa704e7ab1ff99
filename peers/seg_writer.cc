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

namespace {

int usage() {
  std::fprintf(stderr, "usage: seg_writer TEXT [SIZE]   (SIZE a whole number of bytes, at least 1)\n");
  return 2;
}

// A positive whole number in decimal, and nothing else.
bool parse_size(const char* text, std::size_t* size) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || value == 0) return false;
  *size = static_cast<std::size_t>(value);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::size_t size = kSegmentSize;
  if (argc < 2 || argc > 3 || (argc == 3 && !parse_size(argv[2], &size))) return usage();
  const key_t key = ftok(kSegmentKeyPath, SHM_KEY);
  if (key == -1) {
    std::fprintf(stderr, "seg_writer: key file %s: %s\n", kSegmentKeyPath, std::strerror(errno));
    return 1;
  }
  const int id = shmget(key, size, IPC_CREAT | 0666);
  if (id == -1) {
    std::fprintf(stderr, "seg_writer: desk segment under key 0x%08x (file %s, id '%c'): %s\n",
                 static_cast<unsigned>(key), kSegmentKeyPath, SHM_KEY, std::strerror(errno));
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
