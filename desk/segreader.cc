// segreader: prints the text held in the desk segment once, then detaches and removes it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/util.h"
#include "desk/local.h"

int main() {
  const key_t key = ftok(kSegmentKeyPath, SHM_KEY);
  if (key == -1) {
    warn_errno("key file shmfile");
    return kExitFailure;
  }
  const int shmid = shmget(key, kSegmentSize, 0666);
  if (shmid == -1) {
    warn_errno("shmget");
    return kExitFailure;
  }
  void* const str = shmat(shmid, nullptr, 0);
  if (str == reinterpret_cast<void*>(-1)) {
    warn_errno("shmat");
    return kExitFailure;
  }

  std::fputs("Data read from memory: ", stdout);
  print_bounded(std::span(static_cast<const char*>(str), kSegmentSize));
  std::fputc('\n', stdout);

  // The segment holds the only copy of the text: it goes only once the text is out.
  if (!flush_stdout()) {
    shmdt(str);
    return kExitFailure;
  }
  shmdt(str);
  // Only the owner, the creator or a privileged user may remove the segment; for anyone else it
  // stays, and that is not a failure of the reading.
  shmctl(shmid, IPC_RMID, nullptr);
  return finish_stdout();
}
