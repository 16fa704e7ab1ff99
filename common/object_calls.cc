// The calls by kind; see object_calls.h.
#include "common/object_calls.h"

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>

namespace {

// semctl's fourth argument, which the caller defines (semctl(2)).
union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

}  // namespace

int get_object(ObjectKind kind, key_t key) {
  switch (kind) {
    case ObjectKind::kQueue:
      return msgget(key, 0);
    case ObjectKind::kSegment:
      return shmget(key, 0, 0);
    case ObjectKind::kSemaphores:
      return semget(key, 0, 0);
  }
  errno = EINVAL;
  return -1;
}

bool stat_object(ObjectKind kind, int id, ipc_perm* perm) {
  switch (kind) {
    case ObjectKind::kQueue: {
      msqid_ds q{};
      if (msgctl(id, IPC_STAT, &q) == -1) return false;
      *perm = q.msg_perm;
      return true;
    }
    case ObjectKind::kSegment: {
      shmid_ds m{};
      if (shmctl(id, IPC_STAT, &m) == -1) return false;
      *perm = m.shm_perm;
      return true;
    }
    case ObjectKind::kSemaphores: {
      semid_ds s{};
      semun arg{};
      arg.buf = &s;
      if (semctl(id, 0, IPC_STAT, arg) == -1) return false;
      *perm = s.sem_perm;
      return true;
    }
  }
  errno = EINVAL;
  return false;
}

bool remove_object(ObjectKind kind, int id) {
  switch (kind) {
    case ObjectKind::kQueue:
      return msgctl(id, IPC_RMID, nullptr) == 0;
    case ObjectKind::kSegment:
      return shmctl(id, IPC_RMID, nullptr) == 0;
    case ObjectKind::kSemaphores:
      return semctl(id, 0, IPC_RMID) == 0;
  }
  errno = EINVAL;
  return false;
}
