// strangers: fills an IPC namespace with queues and segments that belong to nobody in the suite,
// under a large share of the keys that new files in a folder will get, and later checks that
// every one of them is exactly as it was left.
//   strangers fill MANIFEST DIR   make them, and write down what each one is
//   strangers check MANIFEST      compare each one with what was written down
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/objects.h"

namespace {

constexpr char kQueueIds[] = {kChatQueueKey.id, kDeskQueueKey.id};  // the chat files and the desk folder
constexpr char kSegmentId = kDeskSegmentKey.id;
constexpr char kStrangerText[] = "a stranger's text";
constexpr long kStrangerType = 10;  // a type the suite's programs and peers take
constexpr uid_t kStrangerUid = 4242;

struct Stamp {
  char kind;  // 'q' or 'm'
  key_t key;
  int id;
  long a, b, c;  // queue: stime, rtime, ctime; segment: atime, dtime, ctime
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "strangers: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Reads the times of the object into the stamp; false if it is not as the suite must leave it.
bool stamp(Stamp* s) {
  if (s->kind == 'q') {
    msqid_ds ds{};
    if (msgctl(s->id, IPC_STAT, &ds) == -1 || ds.msg_qnum != 1) return false;
    s->a = ds.msg_stime, s->b = ds.msg_rtime, s->c = ds.msg_ctime;
    return true;
  }
  shmid_ds ds{};
  if (shmctl(s->id, IPC_STAT, &ds) == -1 || ds.shm_nattch != 0 || ds.shm_segsz != 1024) return false;
  s->a = ds.shm_atime, s->b = ds.shm_dtime, s->c = ds.shm_ctime;
  return true;
}

// Reading a segment's text attaches to it, which moves its times: check them first.
bool text_intact(int id) {
  char* mem = static_cast<char*>(shmat(id, nullptr, SHM_RDONLY));
  if (mem == reinterpret_cast<char*>(-1)) return false;
  const bool same = std::strcmp(mem, kStrangerText) == 0;
  shmdt(mem);
  return same;
}

// Half of them belong to another user and let nobody else in; root may still open them.
void give_away(int id, bool queue, unsigned n) {
  if (n % 2 == 0) return;
  if (queue) {
    msqid_ds ds{};
    msgctl(id, IPC_STAT, &ds);
    ds.msg_perm.uid = kStrangerUid;
    ds.msg_perm.mode = 0600;
    if (msgctl(id, IPC_SET, &ds) == -1) die("msgctl IPC_SET");
  } else {
    shmid_ds ds{};
    shmctl(id, IPC_STAT, &ds);
    ds.shm_perm.uid = kStrangerUid;
    ds.shm_perm.mode = 0600;
    if (shmctl(id, IPC_SET, &ds) == -1) die("shmctl IPC_SET");
  }
}

int fill(const char* manifest, const char* dir) {
  const std::string probe = std::string(dir) + "/strangers.probe";
  std::FILE* p = std::fopen(probe.c_str(), "w");
  if (p == nullptr) die("probe");
  std::fclose(p);
  struct stat st {};
  if (stat(probe.c_str(), &st) == -1) die("stat");
  unlink(probe.c_str());
  std::FILE* out = std::fopen(manifest, "w");
  if (out == nullptr) die(manifest);
  const unsigned dev = static_cast<unsigned>(st.st_dev) & 0xff;
  const unsigned next = static_cast<unsigned>(st.st_ino) & 0xffff;
  unsigned made = 0;
  // Every other inode number of the next 8192 a new file may get, and every eighth elsewhere.
  for (unsigned step = 0; step < 0x10000; ++step) {
    if (!(step < 8192 ? step % 2 == 0 : step % 8 == 0)) continue;
    const unsigned ino = (next + step) & 0xffff;
    for (const char id : kQueueIds) {
      const key_t key = static_cast<key_t>((static_cast<unsigned>(id) << 24) | (dev << 16) | ino);
      const int qid = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
      if (qid == -1) die("msgget");
      struct {
        long type;
        char text[sizeof kStrangerText];
      } m{kStrangerType, {}};
      std::memcpy(m.text, kStrangerText, sizeof kStrangerText);
      if (msgsnd(qid, &m, sizeof m.text, IPC_NOWAIT) == -1) die("msgsnd");
      give_away(qid, true, made++);
      Stamp s{'q', key, qid, 0, 0, 0};
      if (!stamp(&s)) die("stamp queue");
      std::fprintf(out, "%c %d %d %ld %ld %ld\n", s.kind, s.key, s.id, s.a, s.b, s.c);
    }
    const key_t key = static_cast<key_t>((static_cast<unsigned>(kSegmentId) << 24) | (dev << 16) | ino);
    const int sid = shmget(key, 1024, IPC_CREAT | IPC_EXCL | 0666);
    if (sid == -1) die("shmget");
    char* mem = static_cast<char*>(shmat(sid, nullptr, 0));
    if (mem == reinterpret_cast<char*>(-1)) die("shmat");
    std::memcpy(mem, kStrangerText, sizeof kStrangerText);
    shmdt(mem);
    give_away(sid, false, made++);
    Stamp s{'m', key, sid, 0, 0, 0};
    if (!stamp(&s)) die("stamp segment");
    std::fprintf(out, "%c %d %d %ld %ld %ld\n", s.kind, s.key, s.id, s.a, s.b, s.c);
  }
  if (std::fclose(out) != 0) die(manifest);
  std::printf("strangers: made %u queues and segments (device %u, next inode ...%04x)\n", made, dev, next);
  return 0;
}

int check(const char* manifest) {
  std::FILE* in = std::fopen(manifest, "r");
  if (in == nullptr) die(manifest);
  unsigned checked = 0;
  unsigned changed = 0;
  Stamp want{};
  while (std::fscanf(in, " %c %d %d %ld %ld %ld", &want.kind, &want.key, &want.id, &want.a, &want.b,
                     &want.c) == 6) {
    ++checked;
    Stamp now = want;
    const int id = want.kind == 'q' ? msgget(want.key, 0) : shmget(want.key, 0, 0);
    const bool same = id == want.id && stamp(&now) && now.a == want.a && now.b == want.b && now.c == want.c &&
                      (want.kind == 'q' || text_intact(id));
    if (!same) {
      ++changed;
      if (changed <= 20)
        std::printf("strangers: %s under key 0x%08x (id %d) was touched\n",
                    want.kind == 'q' ? "queue" : "segment", static_cast<unsigned>(want.key), want.id);
    }
  }
  std::fclose(in);
  std::printf("strangers: %u checked, %u touched\n", checked, changed);
  return changed == 0 && checked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::strcmp(argv[1], "fill") == 0) return fill(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  std::fprintf(stderr, "usage: strangers fill MANIFEST DIR | strangers check MANIFEST\n");
  return 2;
}
