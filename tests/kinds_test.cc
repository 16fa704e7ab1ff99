// The kinds of object, in-process: the words each is written with, and the calls chosen by
// kind, each on a private object of its kind that the test makes and removes.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "common/object_calls.h"
#include "common/objects.h"

namespace {

struct KindCase {
  ObjectKind kind;
  int number;  // as the tracer's kernel side numbers it
  const char* noun;
  const char* ipcs_flag;
  const char* letter;
  const char* get_call;
  const char* stat_call;
};

constexpr KindCase kKinds[] = {
    {ObjectKind::kQueue, 0, "queue", "-q", "q", "msgget", "msgctl IPC_STAT"},
    {ObjectKind::kSegment, 1, "segment", "-m", "m", "shmget", "shmctl IPC_STAT"},
    {ObjectKind::kSemaphores, 2, "semaphore set", "-s", nullptr, "semget", "semctl IPC_STAT"},
};

std::string or_none(const char* s) { return s != nullptr ? s : "(none)"; }

// Every kind has its number, its words, and a letter that names it and no other.
TEST(Kinds, EachHasItsNumberWordsAndLetter) {
  std::set<ObjectKind> listed(std::begin(kObjectKinds), std::end(kObjectKinds));
  EXPECT_EQ(listed.size(), std::size(kKinds));
  for (const KindCase& c : kKinds) {
    EXPECT_TRUE(listed.count(c.kind)) << c.noun;
    EXPECT_EQ(static_cast<int>(c.kind), c.number) << c.noun;
    const KindWords w = words_of(c.kind);
    EXPECT_EQ(std::string(w.noun), c.noun);
    EXPECT_EQ(std::string(w.ipcs_flag), c.ipcs_flag) << c.noun;
    EXPECT_EQ(or_none(w.letter), or_none(c.letter)) << c.noun;
    EXPECT_EQ(std::string(w.get_call), c.get_call) << c.noun;
    EXPECT_EQ(std::string(w.stat_call), c.stat_call) << c.noun;
    ObjectKind read = ObjectKind::kSemaphores;
    if (c.letter != nullptr) {
      EXPECT_TRUE(kind_of_letter(c.letter, &read)) << c.noun;
      EXPECT_EQ(read, c.kind) << c.noun;
    }
  }
  ObjectKind untouched = ObjectKind::kSegment;
  for (const char* word : {"", "s", "Q", "qq", "-q", "queue"}) {
    EXPECT_FALSE(kind_of_letter(word, &untouched)) << word;
    EXPECT_EQ(untouched, ObjectKind::kSegment) << word;
  }
}

// A private object of `kind`, made with no key: no other test or stranger can name it.
int make_private(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kQueue:
      return msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    case ObjectKind::kSegment:
      return shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    case ObjectKind::kSemaphores:
      return semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  }
  return -1;
}

// Each kind's calls reach an object of that kind: its owner read, then its removal, after which
// its id names nothing.
TEST(Kinds, CallsReachTheObjectOfTheirKind) {
  for (const KindCase& c : kKinds) {
    const int id = make_private(c.kind);
    ASSERT_NE(id, -1) << c.noun << ": " << std::strerror(errno);
    ipc_perm perm{};
    const bool stated = stat_object(c.kind, id, &perm);
    const bool removed = remove_object(c.kind, id);
    if (!removed) remove_object(c.kind, id);
    EXPECT_TRUE(stated) << c.noun << ": " << std::strerror(errno);
    EXPECT_EQ(perm.uid, geteuid()) << c.noun;
    EXPECT_EQ(perm.__key, IPC_PRIVATE) << c.noun;
    EXPECT_TRUE(removed) << c.noun;
    errno = 0;
    EXPECT_FALSE(stat_object(c.kind, id, &perm)) << c.noun;
    EXPECT_TRUE(errno == EINVAL || errno == EIDRM) << c.noun << ": " << std::strerror(errno);
  }
}

}  // namespace
