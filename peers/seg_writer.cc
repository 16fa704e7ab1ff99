// seg_writer: stand-in for the segment writer. Creates the desk segment under the key of
// "shmfile" and 'S' (1024 bytes unless a size is given) with permissions 0666 and writes TEXT at
// its start, NUL-terminated where there is room.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/number.h"
#include "common/signals.h"
#include "common/usage.h"
#include "common/util.h"
#include "desk/local.h"

namespace {

const char kUsage[] =
    "usage: seg_writer TEXT [SIZE]\n"
    "Creates the desk segment under the key of shmfile and 'S' (1024 bytes, or SIZE, a whole\n"
    "number of at least 1) with permissions 0666 and writes TEXT at its start.\n";

// A positive whole number in decimal, and nothing else.
bool parse_size(const char* text, std::size_t* size) {
  unsigned long long value = 0;
  if (!parse_whole(text, SIZE_MAX, &value) || value == 0) return false;
  *size = static_cast<std::size_t>(value);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::size_t size = kSegmentSize;
  answer_and_exit_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  if (argc < 2 || argc > 3 || (argc == 3 && !parse_size(argv[2], &size))) return usage_error(kUsage);
  const key_t key = key_or_exit(kDeskSegmentKey);
  char segment[100];
  object_name(segment, "segment", kDeskSegmentKey, key);
  // A stop signal waits until the segment is whole and said, so that no reader ever finds half
  // a text; then it ends the writer as it would have. A reader that goes is an output failure.
  const sigset_t stops = stop_signal_set();
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Made here or found there: only one it made is removed when a later step fails.
  int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
  const bool made = id != -1;
  if (id == -1 && errno == EEXIST) id = shmget(key, size, 0);
  const int saved = errno;
  const bool in_the_way = id == -1 && saved == EINVAL && shmget(key, 0, 0) != -1;
  errno = saved;
  if (in_the_way) {
    // A segment already stands under the key, smaller than the size asked for; with none
    // there, EINVAL is a size outside the kernel's limits, said as it is below.
    std::fprintf(stderr, "%s: %s: a smaller segment is in the way; remove it with ipcrm -M %s\n",
                 program_name(), segment, key_text(key).text);
    return kExitFailure;
  }
  if (id == -1) {
    warn_errno(segment);
    return kExitFailure;
  }
  const auto give_up = [&] {
    if (made) shmctl(id, IPC_RMID, nullptr);
    return kExitFailure;
  };
  shmid_ds ds{};
  char* const mem = static_cast<char*>(shmat(id, nullptr, 0));
  if (mem == reinterpret_cast<char*>(-1) || shmctl(id, IPC_STAT, &ds) == -1) {
    warn_errno(segment);
    return give_up();
  }
  // An existing segment may be larger than asked: the text fills what is there.
  const std::size_t room = ds.shm_segsz;
  const std::size_t given = std::strlen(argv[1]);
  const std::size_t len = given < room ? given : room;
  std::memcpy(mem, argv[1], len);
  if (len < room) mem[len] = '\0';
  shmdt(mem);
  std::printf("%s: wrote %zu byte%s into segment %d\n", program_name(), len, len == 1 ? "" : "s", id);
  if (len < given) {
    std::printf("%s: the text has %zu bytes; cut to the segment's %zu, with no NUL after it\n",
                program_name(), given, room);
  }
  // Whoever started it must learn that the segment is there, or it goes again.
  if (finish() != kExitOk) return give_up();
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  return kExitOk;
}
