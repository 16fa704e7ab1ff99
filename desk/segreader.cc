// segreader: prints the text held in the desk segment once, then detaches and removes it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/number.h"
#include "common/usage.h"
#include "common/util.h"
#include "desk/local.h"

namespace {

// Says what is wrong with the desk segment under `key`, and what to do where that is plain.
void warn_segment(key_t key) {
  const int saved = errno;
  char segment[100];
  object_name(segment, "segment", kDeskSegmentKey, key);
  if (saved == ENOENT) {
    std::fprintf(stderr, "%s: no %s: start the segment writer first\n", program_name(), segment);
  } else if (saved == EINVAL) {
    std::fprintf(stderr, "%s: the %s is smaller than %zu bytes; remove it with ipcrm -M %s\n", program_name(),
                 segment, kSegmentSize, key_text(key).text);
  } else {
    std::fprintf(stderr, "%s: %s: %s\n", program_name(), segment, std::strerror(saved));
  }
}

}  // namespace

namespace {
constexpr char kUsage[] =
    "usage: segreader\n"
    "Prints the text of the desk segment of this folder (key file shmfile, id 'S', at least 1024\n"
    "bytes) behind \"Data read from memory: \", then detaches and removes the segment.\n";
}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  const key_t key = key_or_exit(kDeskSegmentKey);
  const int shmid = shmget(key, kSegmentSize, 0666);
  if (shmid == -1) {
    warn_segment(key);
    return kExitFailure;
  }
  const char* const str = static_cast<const char*>(shmat(shmid, nullptr, 0));
  if (str == reinterpret_cast<const char*>(-1)) {
    warn_errno("shmat");
    return kExitFailure;
  }

  // What is shown is a copy of our own, taken once: the writer may rewrite the segment while
  // it is read, and a text judged safe must be the text that is shown.
  char text[kSegmentSize];
  std::memcpy(text, str, sizeof text);
  std::fputs("Data read from memory: ", stdout);
  print_received(std::span(text, sizeof text));
  std::fputc('\n', stdout);
  // The segment holds the only copy of the text: it goes only once the text is out.
  const bool delivered = flush_stdout();
  shmdt(str);
  // Only the owner, the creator or a privileged user may remove the segment; for anyone else it
  // stays, and that is not a failure of the reading.
  if (delivered) shmctl(shmid, IPC_RMID, nullptr);
  return finish();
}
