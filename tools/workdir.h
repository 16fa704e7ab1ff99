// Working folders whose key files give keys under which nothing stands. The test suite and the
// scripts (through ipc_workdir) make them with this one routine, so that they never meet each
// other's objects, nor a stranger's: keys come from inodes, which are reused.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace workdir {

// The keys of a working folder: the folder itself ("." with 'M', the desk queue) and the key
// files "chat" and "q" (with 'A') and "shmfile" (with 'S') inside it.
struct Keys {
  key_t desk = -1;
  key_t chat = -1;
  key_t q = -1;
  key_t segment = -1;
};

// Makes the folder `path` (which must not exist) and its key files, each made anew until its
// key is free. Free means that nothing stands under the key (an object one may not even look
// at counts as standing) and, where `claims` names a folder of claims, that no one else holds
// a claim on it there: the claims are flock'ed lock files, held through the descriptors added
// to `locks` until they are closed, and each key claimed is logged to `claims`/proven for the
// leak check, as "KEY TIME" with the claim's start in seconds (a claimant that lets go may add
// "KEY TIME end"). Returns false with `error` set ("what: why") if a step fails.
bool make(const std::string& path, const std::string& claims, Keys* keys, std::vector<int>* locks,
          std::string* error);

// Removes the folder `path` that make made, and its key files, reaching them through the
// folder's descriptor (never following a link); false with `error` set if a step fails.
bool unmake(const std::string& path, std::string* error);

}  // namespace workdir
