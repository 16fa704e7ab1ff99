// Working folders with free keys; see workdir.h.
#include "tools/workdir.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/display.h"
#include "common/objects.h"
#include "common/signals.h"
#include "common/util.h"

namespace workdir {
namespace {

// Says what failed and why: errno is read first, before the message is built, since building
// it runs other calls. The parts are handed over as they stand, so nothing runs before the read;
// the name is the caller's to choose, so it is shown as every name from outside is.
bool fail(std::string* error, const char* what, const std::string& name = {}, const char* more = "") {
  const int saved = errno;
  // A shown byte takes at most four.
  std::string shown(4 * name.size() + 1, '\0');
  shown.resize(std::strlen(shown_name(shown, name.c_str())));
  *error = what + shown + more + ": " + std::strerror(saved);
  return false;
}

bool nothing_under(key_t key) {
  const bool no_queue = msgget(key, 0) == -1 && errno == ENOENT;
  const bool no_segment = shmget(key, 0, 0) == -1 && errno == ENOENT;
  return no_queue && no_segment;
}

// Whether `key` is free for the caller: nothing stands under it and, with `claims`, the caller
// could claim it.
bool free_for(key_t key, Claims* claims, bool* free, std::string* error) {
  if (claims != nullptr) return claims->claim(key, nothing_under, free, error);
  *free = nothing_under(key);
  return true;
}

// The key of the file or folder open on `fd`: ftok through the descriptor, so that no swap of a
// path between the making and the key can hand over another file's key.
key_t key_of_open(int fd, char id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ftok(path, id);
}

// Makes `name` in the folder open on `at` (a folder or an empty file) anew until its key with
// `id` is free, then gives it its name without replacing anything; returns the new file's or
// folder's descriptor, or -1. Each try is made under another name and the taken ones stay until
// the search ends, so every try gets another inode. Every step goes through descriptors, never
// by a path that another user could swap for a link.
int make_free(int at, const std::string& name, char id, bool folder, Claims* claims, key_t* key,
              std::string* error) {
  constexpr int kMaxTries = 10000;
  std::vector<std::string> taken;
  int made_fd = -1;
  for (int tries = 0; made_fd == -1; ++tries) {
    if (tries == kMaxTries) {
      errno = EADDRINUSE;
      fail(error, "no free key for ", name);
      break;
    }
    const std::string candidate = name + ".try" + std::to_string(tries);
    int fd = -1;
    if (folder) {
      if (::mkdirat(at, candidate.c_str(), 0700) == 0) {
        taken.push_back(candidate);
        fd = ::openat(at, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
    } else {
      fd = ::openat(at, candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd != -1) taken.push_back(candidate);
    }
    if (fd == -1) {
      fail(error, "make ", candidate);
      break;
    }
    *key = key_of_open(fd, id);
    if (*key == -1) {
      fail(error, "key of ", candidate);
      ::close(fd);
      break;
    }
    bool free = false;
    if (!free_for(*key, claims, &free, error)) {
      ::close(fd);
      break;
    }
    if (!free) {
      ::close(fd);
      continue;
    }
    if (::renameat2(at, candidate.c_str(), at, name.c_str(), RENAME_NOREPLACE) == -1) {
      fail(error, "name ", name);
      ::close(fd);
      break;
    }
    taken.pop_back();
    made_fd = fd;
  }
  for (const auto& t : taken) ::unlinkat(at, t.c_str(), folder ? AT_REMOVEDIR : 0);
  return made_fd;
}

// Splits `path` into its parent folder and its last name; false for a name that is none.
bool split(const std::string& path, std::string* parent, std::string* name) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::size_t slash = folder.rfind('/');
  *parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  *name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  return !(name->empty() || *name == "." || *name == "..");
}

// Opens the parent folder of `path` and gives the last name of `path` in `*name`: the parent's
// descriptor, or -1 with the failure in `*error`, said as a failure to `verb` ("make ").
int open_parent(const std::string& path, const char* verb, std::string* name, std::string* error) {
  std::string parent;
  if (!split(path, &parent, name)) {
    errno = EINVAL;
    fail(error, verb, path);
    return -1;
  }
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) fail(error, "open ", parent);
  return fd;
}

}  // namespace

bool make(const std::string& path, Keys* keys, std::string* error, Claims* claims) {
  // The folder is made in its parent, which is the caller's; from then on everything goes
  // through the descriptors of what was made.
  std::string name;
  const int parent_fd = open_parent(path, "make ", &name, error);
  if (parent_fd == -1) return false;
  // A folder that is there already is not ours to fill.
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ::close(parent_fd);
    errno = EEXIST;
    return fail(error, "", path);
  }
  // The folder takes its name only once its key files are in it, so that whoever finds it by
  // its name finds it whole. The name it is made under is this process's own, so that a making
  // cut short (a signal) never stands in the way of the next, nor does one in another terminal.
  const std::string making = name + ".making." + std::to_string(getpid());
  const int dir_fd = make_free(parent_fd, making, kDeskQueueKey.project_id, true, claims, &keys->desk, error);
  bool made = dir_fd != -1;
  std::vector<const char*> files;
  const struct {
    KeyFile key;
    key_t* out;
  } key_files[] = {{kChatQueueKey, &keys->chat}, {kQQueueKey, &keys->q}, {kDeskSegmentKey, &keys->segment}};
  for (const auto& f : key_files) {
    if (!made) break;
    const int fd = make_free(dir_fd, f.key.path, f.key.project_id, false, claims, f.out, error);
    made = fd != -1;
    if (made) {
      files.push_back(f.key.path);
      ::close(fd);
    }
  }
  if (made && ::renameat2(parent_fd, making.c_str(), parent_fd, name.c_str(), RENAME_NOREPLACE) == -1) {
    made = fail(error, "name ", path);
  }
  if (!made && dir_fd != -1) {
    // A making that failed leaves nothing of itself behind.
    for (const char* file : files) ::unlinkat(dir_fd, file, 0);
    ::unlinkat(parent_fd, making.c_str(), AT_REMOVEDIR);
  }
  if (dir_fd != -1) ::close(dir_fd);
  ::close(parent_fd);
  return made;
}

int make_and_say(const std::string& path, Claims* claims) {
  // A reader that goes is an output failure, after which the folder is removed.
  const sigset_t stops = stop_signal_set();
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Keys keys;
  std::string error;
  if (!make(path, &keys, &error, claims)) {
    std::fprintf(stderr, "%s: %s\n", program_name(), error.c_str());
    return kExitFailure;
  }
  if (std::puts("ready") == EOF || std::fflush(stdout) == EOF) {
    warn_errno("write error on standard output");
    if (!unmake(path, &error)) std::fprintf(stderr, "%s: %s\n", program_name(), error.c_str());
    return kExitFailure;
  }
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  return kExitOk;
}

bool unmake(const std::string& path, std::string* error) {
  std::string name;
  const int parent_fd = open_parent(path, "remove ", &name, error);
  if (parent_fd == -1) return false;
  const int dir_fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool removed = dir_fd != -1 || fail(error, "open ", path);
  for (const KeyFile& f : {kChatQueueKey, kQQueueKey, kDeskSegmentKey}) {
    if (removed && ::unlinkat(dir_fd, f.path, 0) == -1 && errno != ENOENT)
      removed = fail(error, "remove ", f.path);
  }
  if (removed && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == -1)
    removed = fail(error, "remove ", path);
  if (dir_fd != -1) ::close(dir_fd);
  ::close(parent_fd);
  return removed;
}

}  // namespace workdir
