// The object a tool looks at, how its lines name it, and which records it holds.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/objects.h"

// Which records a queue holds: by the key file it stands under, or, named by id or key, by the
// project id in the key's top byte (chat and q share 'A').
enum class Kind { kChat, kQ, kChatOrQ, kDesk, kOther };

struct Target {
  ObjectKind object_kind = ObjectKind::kQueue;
  const char* path = nullptr;  // the key file, where the object is named by one
  char project = 0;            // the key file's project id
  key_t key = 0;
  int kernel_id = -1;     // the id the kernel gave the object, as ipcs shows it
  bool key_known = true;  // false for an id whose key the kernel has not told yet
  Kind kind = Kind::kOther;
};

// How every line names the object: "q, 'A' (key 0x41000001, id 5)" or "(key 0x41000001, id 5)".
std::string named(const Target& t);
// "queue of q, 'A' (key ...)", "segment (key ...)".
std::string what(const Target& t);

// The records under a key file: chat and q by their names, the desk by its folder.
Kind kind_of_file(const char* path, char project);
// A key made by ftok carries the project id in its top byte.
Kind kind_of_key(key_t key);

// The user's name, or "uid N" where the system knows none or the look-up failed; a failed look-up
// is said on standard error and remembered for owner_lookup_failed.
std::string owner(uid_t uid);
// Whether a look-up of owner() failed (a user database that could not be read), so that the
// command does not end as if it had shown everything as it is.
bool owner_lookup_failed();
