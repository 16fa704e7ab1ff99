// segreader: prints the text held in the desk segment once, then detaches and removes it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <span>

#include "common/util.h"
#include "desk/local.h"

int main() {
  const int shmid = shmget(key_or_exit(kSegmentKeyPath, SHM_KEY), kSegmentSize, 0666);
  if (shmid == -1) {
    warn_errno("shmget");
    return kExitFailure;
  }
  const char* const str = static_cast<const char*>(shmat(shmid, nullptr, 0));
  if (str == reinterpret_cast<const char*>(-1)) {
    warn_errno("shmat");
    return kExitFailure;
  }

  std::fputs("Data read from memory: ", stdout);
  print_bounded(std::span(str, kSegmentSize));
  std::fputc('\n', stdout);
  // The segment holds the only copy of the text: it goes only once the text is out.
  const bool delivered = flush_stdout();
  shmdt(str);
  // Only the owner, the creator or a privileged user may remove the segment; for anyone else it
  // stays, and that is not a failure of the reading.
  if (delivered) shmctl(shmid, IPC_RMID, nullptr);
  return finish();
}
