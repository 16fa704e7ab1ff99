#include "tools/workdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/objects.h"

namespace workdir {
namespace {

bool fail(std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  return false;
}

bool nothing_under(key_t key) {
  const bool no_queue = msgget(key, 0) == -1 && errno == ENOENT;
  const bool no_segment = shmget(key, 0, 0) == -1 && errno == ENOENT;
  return no_queue && no_segment;
}

// Claims `key`: sets `*lock` to the held lock (or -1 where there is no folder of claims) and
// `*free` to whether the key may be used.
bool claim(key_t key, const std::string& claims, int* lock, bool* free, std::string* error) {
  *lock = -1;
  *free = false;
  if (!claims.empty()) {
    const std::string locks = claims + "/locks";
    if ((::mkdir(claims.c_str(), 0755) == -1 && errno != EEXIST) ||
        (::mkdir(locks.c_str(), 0755) == -1 && errno != EEXIST))
      return fail(error, "make " + locks);
    char name[16];
    std::snprintf(name, sizeof name, "/%08x", static_cast<unsigned>(key));
    *lock = ::open((locks + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (*lock == -1) return fail(error, "open " + locks + name);
    if (flock(*lock, LOCK_EX | LOCK_NB) == -1) {
      ::close(*lock);
      *lock = -1;
      return errno == EWOULDBLOCK || fail(error, "lock " + locks + name);
    }
  }
  if (!nothing_under(key)) {
    if (*lock != -1) ::close(*lock);
    *lock = -1;
    return true;
  }
  *free = true;
  if (claims.empty()) return true;
  const std::string log = claims + "/proven";
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd == -1) return fail(error, "open " + log);
  const std::string line = std::to_string(key) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written || fail(error, "write " + log);
}

// Makes `path` (a folder or an empty file) anew until its key with `id` is free. Each try is
// made under another name and the taken ones stay until the search ends, so every try gets
// another inode.
bool make_free(const std::string& path, char id, bool folder, const std::string& claims, key_t* key,
               std::vector<int>* locks, std::string* error) {
  constexpr int kMaxTries = 10000;
  std::vector<std::string> taken;
  bool done = false;
  for (int tries = 0; !done; ++tries) {
    if (tries == kMaxTries) {
      errno = EADDRINUSE;
      fail(error, "no free key for " + path);
      break;
    }
    const std::string candidate = path + ".try" + std::to_string(tries);
    const int made = folder ? ::mkdir(candidate.c_str(), 0700)
                            : ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (made == -1) {
      fail(error, "make " + candidate);
      break;
    }
    if (!folder) ::close(made);
    taken.push_back(candidate);
    *key = ftok(candidate.c_str(), id);
    if (*key == -1) {
      fail(error, "key of " + candidate);
      break;
    }
    int lock = -1;
    bool free = false;
    if (!claim(*key, claims, &lock, &free, error)) break;
    if (!free) continue;
    if (lock != -1) locks->push_back(lock);
    if (::rename(candidate.c_str(), path.c_str()) == -1) {
      fail(error, "rename " + candidate);
      break;
    }
    taken.pop_back();
    done = true;
  }
  for (const auto& t : taken) folder ? ::rmdir(t.c_str()) : ::unlink(t.c_str());
  return done;
}

}  // namespace

bool make(const std::string& path, const std::string& claims, Keys* keys, std::vector<int>* locks,
          std::string* error) {
  // The folder first: the key files go inside it.
  const auto in_folder = [&path](KeyFile file) { return path + "/" + file.path; };
  return make_free(path, kDeskQueueKey.id, true, claims, &keys->desk, locks, error) &&
         make_free(in_folder(kChatQueueKey), kChatQueueKey.id, false, claims, &keys->chat, locks, error) &&
         make_free(in_folder(kQQueueKey), kQQueueKey.id, false, claims, &keys->q, locks, error) &&
         make_free(in_folder(kDeskSegmentKey), kDeskSegmentKey.id, false, claims, &keys->segment, locks,
                   error);
}

}  // namespace workdir
