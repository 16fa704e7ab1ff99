// The System V calls that find, read and remove an object, chosen by its kind: one place that
// knows msgget from shmget, so that a tool names the kind and never the call.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include "common/objects.h"

// The id of the object of `kind` under `key`, found and never made; -1 with errno set.
int get_object(ObjectKind kind, key_t key);
// The permissions (key and owner among them) of the object of `kind` and `id`, by IPC_STAT;
// false with errno set.
bool stat_object(ObjectKind kind, int id, ipc_perm* perm);
// Removes the object of `kind` and `id`; false with errno set.
bool remove_object(ObjectKind kind, int id);
