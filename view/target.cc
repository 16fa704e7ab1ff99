// Naming the object looked at, and telling its kind; see target.h.
#include "view/target.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/display.h"
#include "common/number.h"
#include "common/objects.h"
#include "common/util.h"

std::string named(const Target& t) {
  std::string name = t.key_known ? std::string("(key ") + key_text(t.key).text : "(";
  if (t.kernel_id != -1) name += (t.key_known ? ", id " : "id ") + std::to_string(t.kernel_id);
  name += ")";
  if (t.path == nullptr) return name;
  // The path is the caller's, perhaps a name from a folder others write: shown safely.
  char path[4096];
  char project[8];
  const char project_text[] = {t.project, '\0'};
  return shown_name(path, t.path) + std::string(", '") + shown_name(project, project_text) + "' " + name;
}

std::string what(const Target& t) {
  return std::string(words_of(t.object_kind).noun) + (t.path != nullptr ? " of " : " ") + named(t);
}

Kind kind_of_file(const char* path, char project) {
  const char* slash = std::strrchr(path, '/');
  const std::string_view base = slash != nullptr ? slash + 1 : path;
  struct stat st {};
  if (project == kChatQueueKey.project_id && base == kChatQueueKey.path) return Kind::kChat;
  if (project == kQQueueKey.project_id && base == kQQueueKey.path) return Kind::kQ;
  if (project == kDeskQueueKey.project_id && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return Kind::kDesk;
  return Kind::kOther;
}

Kind kind_of_key(key_t key) {
  const char project = static_cast<char>((static_cast<unsigned>(key) >> 24) & 0xffu);
  if (project == kChatQueueKey.project_id) return Kind::kChatOrQ;
  if (project == kDeskQueueKey.project_id) return Kind::kDesk;
  return Kind::kOther;
}

namespace {
bool lookup_failed = false;
}  // namespace

std::string owner(uid_t uid) {
  passwd entry{};
  passwd* pw = nullptr;
  char buf[4096];
  errno = 0;
  const int error = getpwuid_r(uid, &entry, buf, sizeof buf, &pw);
  if (error == 0 && pw != nullptr) return pw->pw_name;
  // No entry is no error (a uid without a name); one that could not be read is. A user database
  // that could not be opened or read is reported by some sources as no entry, with the cause
  // left in errno.
  const int cause = error != 0 ? error : errno;
  const bool unreadable = cause == EACCES || cause == EPERM || cause == EMFILE || cause == ENFILE ||
                          cause == ENOMEM || cause == EIO;
  if ((error != 0 && error != ENOENT && error != ESRCH) || (error == 0 && unreadable)) {
    const std::string what = "name of uid " + std::to_string(uid);
    warn_error(what.c_str(), cause);
    lookup_failed = true;
  }
  return "uid " + std::to_string(uid);
}

bool owner_lookup_failed() { return lookup_failed; }
