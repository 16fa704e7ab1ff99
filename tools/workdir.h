// Working folders whose key files give keys under which nothing stands: ipc_workdir and the
// benchmark's load make them with this one routine, so that they never meet a stranger's
// queue or segment: keys come from inodes, which are reused.
#pragma once

#include <sys/types.h>

#include <string>

namespace workdir {

// The keys of a working folder: the folder itself ("." with 'M', the desk queue) and the key
// files "chat" and "q" (with 'A') and "shmfile" (with 'S') inside it.
struct Keys {
  key_t desk = -1;
  key_t chat = -1;
  key_t q = -1;
  key_t segment = -1;
};

// A caller's own say, beside the kernel's, on whether a key is free: a caller that makes
// several folders side by side (each test of a suite) holds on to each key it takes, so that
// none of its others takes it meanwhile.
class Claims {
 public:
  virtual ~Claims() = default;
  // Claims `key` for the caller if `nothing_under(key)`, asked while the claim is held, says
  // that nothing stands under it; `*free` says whether the key is now the caller's. False with
  // `error` set ("what: why") when the claim cannot be made.
  virtual bool claim(key_t key, bool (*nothing_under)(key_t), bool* free, std::string* error) = 0;
};

// Makes the folder `path` (which must not exist) and its key files, each made anew until its
// key is free: nothing stands under it (an object one may not even look at counts as standing)
// and, with `claims`, it could be claimed. Returns false with `error` set ("what: why") if a
// step fails.
bool make(const std::string& path, Keys* keys, std::string* error, Claims* claims = nullptr);

// Makes the folder as make() does and prints "ready" on standard output once it is whole,
// with the stop signals held off until then, so that none leaves a folder half made; a folder
// whose "ready" could not be written is removed again, since whoever asked cannot learn that
// it is there. Returns the exit status: kExitOk, or kExitFailure, said on standard error.
int make_and_say(const std::string& path, Claims* claims = nullptr);

// Removes the folder `path` that make made, and its key files, reaching them through the
// folder's descriptor (never following a link); false with `error` set if a step fails.
bool unmake(const std::string& path, std::string* error);

}  // namespace workdir
