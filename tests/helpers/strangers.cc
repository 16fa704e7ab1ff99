// strangers: fills an IPC namespace with queues and segments that belong to nobody in the suite,
// under a large share of the keys that new files in a folder will get, and later checks that
// every one of them is exactly as it was left.
//   strangers fill MANIFEST DIR   make them, and write down what each one is
//   strangers check MANIFEST      compare each one with what was written down
//   strangers churn DIR SECONDS   for SECONDS, as whoever runs it, make and remove queues and
//                                 segments under the keys of files of its own in DIR, a ring
//                                 of them standing at any time; the inodes it lets go are the
//                                 ones the suite's next files get. Ends at SIGTERM or SIGINT
//                                 too, having removed all it made.
//   strangers flood SECONDS       for SECONDS, as whoever runs it, sends and takes back 8 KiB
//                                 messages on a private queue of its own as fast as it can,
//                                 saying so after the first thousand. Ends at SIGTERM or SIGINT
//                                 too, having removed its queue.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/number.h"
#include "common/objects.h"

namespace {

constexpr char kQueueIds[] = {kChatQueueKey.project_id,
                              kDeskQueueKey.project_id};  // the chat files and the desk folder
constexpr char kSegmentId = kDeskSegmentKey.project_id;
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
        std::printf("strangers: %s under key %s (id %d) was touched\n",
                    want.kind == 'q' ? "queue" : "segment", key_text(want.key).text, want.id);
    }
  }
  std::fclose(in);
  std::printf("strangers: %u checked, %u touched\n", checked, changed);
  return changed == 0 && checked > 0 ? 0 : 1;
}

volatile sig_atomic_t g_stop = 0;

int churn(const char* dir, const char* seconds_text) {
  char* end = nullptr;
  const long seconds = std::strtol(seconds_text, &end, 10);
  if (end == seconds_text || *end != '\0' || seconds <= 0) {
    std::fprintf(stderr, "strangers: churn: '%s' is no number of seconds\n", seconds_text);
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  struct Made {
    std::string file;
    std::vector<int> queues, segments;
  };
  constexpr std::size_t kStanding = 64;
  std::vector<Made> ring;
  const auto drop = [](Made& m) {
    for (const int q : m.queues) msgctl(q, IPC_RMID, nullptr);
    for (const int s : m.segments) shmctl(s, IPC_RMID, nullptr);
    unlink(m.file.c_str());
  };
  unsigned long made = 0, collided = 0;
  const std::time_t until = std::time(nullptr) + seconds;
  for (unsigned long n = 0; g_stop == 0 && std::time(nullptr) < until; ++n) {
    Made m;
    m.file = std::string(dir) + "/stranger." + std::to_string(n);
    std::FILE* f = std::fopen(m.file.c_str(), "w");
    if (f == nullptr) die("make a file");
    std::fclose(f);
    for (const char id : {kChatQueueKey.project_id, kDeskQueueKey.project_id, kDeskSegmentKey.project_id}) {
      const key_t key = ftok(m.file.c_str(), id);
      if (key == -1) die("ftok");
      const int q = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
      if (q != -1) {
        m.queues.push_back(q);
        struct {
          long type;
          char text[sizeof kStrangerText];
        } msg{kStrangerType, {}};
        std::memcpy(msg.text, kStrangerText, sizeof kStrangerText);
        msgsnd(q, &msg, sizeof msg.text, IPC_NOWAIT);
      } else if (errno == EEXIST) {
        ++collided;  // someone's object stands there: the stranger leaves it alone too
      }
      const int s = shmget(key, 1024, IPC_CREAT | IPC_EXCL | 0666);
      if (s != -1) m.segments.push_back(s);
    }
    made += m.queues.size() + m.segments.size();
    ring.push_back(std::move(m));
    if (ring.size() > kStanding) {
      drop(ring.front());
      ring.erase(ring.begin());
    }
    usleep(1000);  // a busy user, not a fork bomb
  }
  for (Made& m : ring) drop(m);
  std::printf("strangers: churned %lu queues and segments, %lu keys found taken\n", made, collided);
  return 0;
}

int flood(const char* seconds_text) {
  char* end = nullptr;
  const long seconds = std::strtol(seconds_text, &end, 10);
  if (end == seconds_text || *end != '\0' || seconds <= 0) {
    std::fprintf(stderr, "strangers: flood: '%s' is no number of seconds\n", seconds_text);
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (q == -1) die("msgget");
  static struct {
    long type;
    char text[8192];
  } msg{kStrangerType, {}};
  std::memset(msg.text, 's', sizeof msg.text);
  unsigned long passed = 0;
  const std::time_t until = std::time(nullptr) + seconds;
  // The clock is read once in a thousand round trips: the flood is the point.
  while (g_stop == 0 && (passed % 1000 != 0 || std::time(nullptr) < until)) {
    if (msgsnd(q, &msg, sizeof msg.text, 0) == -1 || msgrcv(q, &msg, sizeof msg.text, 0, 0) == -1) {
      if (errno == EINTR) continue;
      const int saved = errno;
      msgctl(q, IPC_RMID, nullptr);
      errno = saved;
      die("msgsnd or msgrcv");
    }
    // Said once, after the first thousand, so that whoever waits for the flood knows it runs.
    if (++passed == 1000) {
      std::printf("strangers: flooding\n");
      std::fflush(stdout);
    }
  }
  msgctl(q, IPC_RMID, nullptr);
  std::printf("strangers: flooded %lu round trips of 8 KiB\n", passed);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::strcmp(argv[1], "churn") == 0) return churn(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "flood") == 0) return flood(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "fill") == 0) return fill(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  std::fprintf(
      stderr,
      "usage: strangers fill MANIFEST DIR | strangers check MANIFEST | strangers churn DIR SECONDS | "
      "strangers flood SECONDS\n");
  return 2;
}
