// The suite's claims on keys; see claims.h.
#include "claims.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace harness {
namespace {

// Says what failed and why, with errno read before anything else runs.
bool fail(std::string* error, const std::string& what) {
  const int saved = errno;
  *error = what + ": " + std::strerror(saved);
  return false;
}

// Appends `lines` to the log of `dir`; a claim's start makes the log if it is absent, while an
// end that finds no log it may open has no claim there to end.
bool append_to_log(const std::string& dir, const std::string& lines, bool start, std::string* error) {
  const std::string log = dir + "/proven";
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (start ? O_CREAT : 0), 0644);
  if (fd == -1 && !start) return true;
  if (fd == -1) return fail(error, "open " + log);
  const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  const bool said = written || fail(error, "write " + log);
  ::close(fd);
  return said;
}

}  // namespace

std::string SuiteClaims::lock_file(const std::string& dir, key_t key) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x", static_cast<unsigned>(key));
  return dir + "/locks/" + name;
}

bool SuiteClaims::held(const std::string& dir, key_t key) {
  const int fd = ::open(lock_file(dir, key).c_str(), O_RDWR | O_CLOEXEC);
  if (fd == -1) return false;
  const bool taken = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

SuiteClaims::~SuiteClaims() {
  for (const int lock : locks_) ::close(lock);
}

bool SuiteClaims::claim(key_t key, bool (*nothing_under)(key_t), bool* free, std::string* error) {
  *free = false;
  const std::string locks = dir_ + "/locks";
  if ((::mkdir(dir_.c_str(), 0755) == -1 && errno != EEXIST) ||
      (::mkdir(locks.c_str(), 0755) == -1 && errno != EEXIST))
    return fail(error, "make " + locks);
  const std::string file = lock_file(dir_, key);
  const int lock = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock == -1) return fail(error, "open " + file);
  if (flock(lock, LOCK_EX | LOCK_NB) == -1) {
    // Held by another claimant: the key is not free, which is no failure.
    const bool taken = errno == EWOULDBLOCK;
    const bool said = taken || fail(error, "lock " + file);
    ::close(lock);
    return said;
  }
  // Asked only while the claim is held: no other claimant can make anything under it meanwhile.
  if (!nothing_under(key)) {
    ::close(lock);
    return true;
  }
  locks_.push_back(lock);
  *free = true;
  return append_to_log(dir_, std::to_string(key) + " " + std::to_string(std::time(nullptr)) + "\n", true,
                       error);
}

bool SuiteClaims::log_ends(const std::vector<key_t>& keys, std::string* error) const {
  std::string lines;
  for (const key_t key : keys)
    lines += std::to_string(key) + " " + std::to_string(std::time(nullptr)) + " end\n";
  return lines.empty() || append_to_log(dir_, lines, false, error);
}

}  // namespace harness
