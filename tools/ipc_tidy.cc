// ipc_tidy: removes the queue (q) or segment (m) that stands under the key of PATH and ID, or
// every queue and segment under the key files of a working folder, where there is one. The
// demonstration uses it to leave nothing behind; by hand it clears what the programs left.
// Nothing under a key is not an error; a removal that fails is.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/display.h"
#include "common/object_calls.h"
#include "common/usage.h"
#include "common/util.h"

namespace {
const char kUsage[] =
    "usage: ipc_tidy q|m PATH ID\n"
    "       ipc_tidy DIR\n"
    "Removes the queue (q) or the segment (m) under the key of PATH and the one-character ID,\n"
    "if one stands there; nothing there is not an error. With DIR, removes every queue and\n"
    "segment under the key files of that working folder (chat, q, the folder itself, shmfile)\n"
    "that exist, where the key file is no link and it and the object belong to the folder's\n"
    "owner; anything else there is left alone and said.\n";

// Removes what stands under the key of `file`; true unless its key or a removal failed, each
// said. A folder's other key files are still tidied after one fails.
bool tidy(KeyFile file, ObjectKind kind) {
  const key_t key = key_or_warn(file);
  if (key == -1) return false;
  const int id = get_object(kind, key);
  if (id == -1 && errno == ENOENT) return true;
  if (id == -1 || !remove_object(kind, id)) {
    warn_object_errno(words_of(kind).noun, file, key);
    return false;
  }
  return true;
}

// Says that the key file `path` gave no key, and why (`error`); false.
bool key_file_failed(const std::string& path, int error) {
  char shown[512];
  char what[600];
  std::snprintf(what, sizeof what, "key file %s", shown_name(shown, path.c_str()));
  warn_error(what, error);
  return false;
}

// Says that what stands at `path` is left alone, and why; false, as a failure to tidy.
bool refused(const std::string& path, const char* why) {
  char shown[512];
  std::fprintf(stderr, "%s: %s %s: left alone\n", program_name(), shown_name(shown, path.c_str()), why);
  return false;
}

// Tidies what stands under the key file `object.key` of the folder `dir`, owned by `owner`. A
// folder others may write to may hold a key file planted by one of them, a link to a file of
// theirs, whose key names their object: only a key file that is no link and is the folder
// owner's, and an object that is the folder owner's too, are taken. Nothing there is no error.
bool tidy_in(const std::string& dir, uid_t owner, const SystemObject& object) {
  const std::string path = dir + "/" + object.key.path;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1 && errno == ENOENT) return true;
  if (fd == -1 && errno == ELOOP) return refused(path, "is a link");
  if (fd == -1) return key_file_failed(path, errno);
  struct stat st {};
  const bool stated = fstat(fd, &st) == 0;
  const int stat_error = errno;
  // The key of the file that was checked, through its descriptor: no swap of the name between
  // the check and the key can hand over another file's key.
  char through[64];
  std::snprintf(through, sizeof through, "/proc/self/fd/%d", fd);
  const key_t key = stated && st.st_uid == owner ? ftok(through, object.key.project_id) : -1;
  const int error = errno;
  close(fd);
  if (stated && st.st_uid != owner) return refused(path, "belongs to another user than the folder");
  if (key == -1) return key_file_failed(path, stated ? error : stat_error);
  const KeyFile file{path.c_str(), object.key.project_id};
  const char* const noun = words_of(object.kind).noun;
  const int id = get_object(object.kind, key);
  if (id == -1 && errno == ENOENT) return true;
  ipc_perm perm{};
  perm.uid = owner;
  if (id != -1) stat_object(object.kind, id, &perm);
  if (perm.uid != owner) {
    char name[300];
    std::fprintf(stderr, "%s: %s belongs to another user than the folder: left alone\n", program_name(),
                 object_name(name, noun, file, key));
    return false;
  }
  if (id == -1 || !remove_object(object.kind, id)) {
    warn_object_errno(noun, file, key);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  ObjectArgs args{};
  if (object_args(argc, argv, &args)) return tidy({args.path, args.id}, args.kind) ? kExitOk : kExitFailure;
  if (argc != 2 || argv[1][0] == '-') return usage_error(kUsage);
  struct stat dir {};
  if (stat(argv[1], &dir) == -1) {
    const int error = errno;
    char name[512];
    char what[600];
    std::snprintf(what, sizeof what, "folder %s", shown_name(name, argv[1]));
    warn_error(what, error);
    return kExitFailure;
  }
  bool tidied = true;
  // A folder may lack some key files: nothing can stand under a key that has no file.
  for (const SystemObject& object : kSystemObjects) tidied = tidy_in(argv[1], dir.st_uid, object) && tidied;
  return tidied ? kExitOk : kExitFailure;
}
