// Sampling the queues of this namespace; see sample.h.
#include "watch/sample.h"

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/util.h"

namespace {

// The kernel's own flag for a copy by position; not in every libc's header.
constexpr int kMsgCopy = 040000;
// Messages copied from a queue at one look: a deep queue is followed by its head and its
// counters beyond that, said as inferred.
constexpr std::size_t kMostCopied = 4096;

struct Counters {
  key_t key = 0;
  int id = -1;
  unsigned mode = 0;
  unsigned long cbytes = 0;
  unsigned long qnum = 0;
  unsigned pid_send = 0;
  unsigned pid_receive = 0;
  unsigned uid = 0;
  unsigned cuid = 0;
  long long stime = 0;
  long long rtime = 0;
};

struct Copy {
  long type = 0;
  std::string bytes;
  bool operator==(const Copy&) const = default;
};

struct Queue {
  Counters c;
  std::vector<Copy> messages;
};

bool followed(const QueueFilter& f, const Counters& c) {
  return (!f.by_id || f.id == c.id) && (!f.by_key || f.key == c.key);
}

// Every queue of this namespace with its counters, from /proc/sysvipc/msg.
bool read_counters(std::vector<Counters>* out) {
  FILE* f = std::fopen("/proc/sysvipc/msg", "r");
  if (f == nullptr) return false;
  char line[512];
  out->clear();
  // The first line names the columns; a file without one holds no queue.
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::exchange(header, false)) continue;
    Counters c;
    unsigned gid = 0, cgid = 0;
    long long ctime = 0;
    if (std::sscanf(line, "%d %d %o %lu %lu %u %u %u %u %u %u %lld %lld %lld", &c.key, &c.id, &c.mode,
                    &c.cbytes, &c.qnum, &c.pid_send, &c.pid_receive, &c.uid, &gid, &c.cuid, &cgid, &c.stime,
                    &c.rtime, &ctime) == 14)
      out->push_back(c);
  }
  // The read's error is the one said, whatever closing the file does to errno.
  const bool ok = !std::ferror(f);
  const int saved = errno;
  std::fclose(f);
  errno = saved;
  return ok;
}

// What stands on the queue, oldest first, as far as it can be copied; one that went meanwhile
// gives what was copied. A copy that failed otherwise leaves its errno in `*error`.
std::vector<Copy> copy_messages(int id, unsigned long count, int* error = nullptr) {
  std::vector<Copy> out;
  static std::vector<char> buf(sizeof(long) + 65536);
  for (unsigned long at = 0; at < count && out.size() < kMostCopied;) {
    const ssize_t n =
        msgrcv(id, buf.data(), buf.size() - sizeof(long), static_cast<long>(at), kMsgCopy | IPC_NOWAIT);
    if (n == -1 && errno == E2BIG && buf.size() < (64u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (n == -1) {
      if (error != nullptr) *error = errno;
      break;
    }
    Copy c;
    std::memcpy(&c.type, buf.data(), sizeof c.type);
    c.bytes.assign(buf.data() + sizeof(long), static_cast<std::size_t>(n));
    out.push_back(std::move(c));
    ++at;
  }
  return out;
}

unsigned long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
         static_cast<unsigned long long>(ts.tv_nsec);
}

unsigned own_namespace() {
  struct stat st {};
  return stat("/proc/self/ns/ipc", &st) == 0 ? static_cast<unsigned>(st.st_ino) : 0;
}

// A record of what a look found, as the tracer would have made it where it can say as much.
watch_event record(unsigned call, const Counters& c, unsigned pid) {
  watch_event e{};
  e.enter_ns = e.exit_ns = now_ns();
  e.call = call;
  e.qid = c.id;
  e.key = c.key;
  e.found = 1;
  e.ns = own_namespace();
  e.pid = pid;
  e.tid = pid;
  e.uid = static_cast<__u32>(-1);
  e.mode = c.mode;
  // The name the process has now: the one it had at the call is not to be had.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
  if (FILE* f = pid != 0 ? std::fopen(path, "r") : nullptr) {
    const std::size_t n = std::fread(e.comm, 1, sizeof e.comm - 1, f);
    if (n > 0 && e.comm[n - 1] == '\n') e.comm[n - 1] = '\0';
    std::fclose(f);
  }
  return e;
}

void with_text(watch_event* e, const Copy& m) {
  e->type = m.type;
  e->text_len = static_cast<__u32>(m.bytes.size() < WATCH_TEXT_MAX ? m.bytes.size() : WATCH_TEXT_MAX);
  std::memcpy(e->text, m.bytes.data(), e->text_len);
}

}  // namespace

struct Sampler {
  QueueFilter filter;
  bool first = true;
  std::map<int, Queue> queues;
};

Sampler* start_sampler(const QueueFilter& filter, std::string* why) {
  std::vector<Counters> c;
  if (!read_counters(&c)) {
    *why = std::string("/proc/sysvipc/msg: ") + std::strerror(errno);
    return nullptr;
  }
  auto* s = new Sampler;
  s->filter = filter;
  return s;
}

bool read_sampler(Sampler* s, void (*seen)(void*, const watch_event&, const Note&), void* context) {
  std::vector<Counters> now;
  if (!read_counters(&now)) return false;
  std::map<int, Queue> next;
  for (const Counters& c : now) {
    if (!followed(s->filter, c)) continue;
    int error = 0;
    Queue q{c, copy_messages(c.id, c.qnum, &error)};
    // Taken or removed meanwhile is what the next look tells; a queue it may not read shows no
    // messages, the same at every look. Any other failure would be told as messages taken.
    if (error != 0 && error != ENOMSG && error != EIDRM && error != EINVAL && error != EACCES) {
      errno = error;
      return false;
    }
    const auto was = s->queues.find(c.id);
    if (s->first) {
      next.emplace(c.id, std::move(q));
      continue;
    }
    if (was == s->queues.end() || was->second.c.key != c.key) {
      watch_event e = record(WATCH_MSGGET, c, 0);
      e.created = 1;
      e.uid = c.cuid;
      seen(context, e,
           {true, "the queue appeared between two looks; its maker is not known", -1, nullptr, {}});
    }
    const std::vector<Copy> empty;
    const std::vector<Copy>& before = was != s->queues.end() ? was->second.messages : empty;
    // The messages taken are those at the head of the last look that the queue no longer
    // starts with; the ones behind what stayed are new.
    std::size_t taken = 0;
    while (taken < before.size()) {
      const std::size_t stayed = before.size() - taken;
      if (stayed <= q.messages.size() && std::equal(before.begin() + taken, before.end(), q.messages.begin()))
        break;
      ++taken;
    }
    const std::size_t stayed = before.size() - taken;
    for (std::size_t i = 0; i < taken; ++i) {
      watch_event e = record(WATCH_MSGRCV, c, c.pid_receive);
      with_text(&e, before[i]);
      e.ret = static_cast<long long>(before[i].bytes.size());
      seen(context, e,
           {true,
            "taken between two looks; the pid is the queue's last receiver, perhaps not this one's",
            -1,
            nullptr,
            {}});
    }
    for (std::size_t i = stayed; i < q.messages.size(); ++i) {
      watch_event e = record(WATCH_MSGSND, c, c.pid_send);
      with_text(&e, q.messages[i]);
      e.size = q.messages[i].bytes.size();
      seen(context, e,
           {true,
            "found between two looks; the pid is the queue's last sender, perhaps not this one's",
            -1,
            nullptr,
            {}});
    }
    if (was != s->queues.end()) {
      const Counters& b = was->second.c;
      const bool new_sends = q.messages.size() > stayed;
      if ((c.stime != b.stime || c.pid_send != b.pid_send) && !new_sends)
        seen(context, record(0, c, c.pid_send),
             {true,
              "the last sender changed without a message seen: sent and taken between two looks, or handed "
              "off",
              -1,
              "unseen",
              {}});
      if ((c.rtime != b.rtime || c.pid_receive != b.pid_receive) && taken == 0 && !new_sends)
        seen(context, record(0, c, c.pid_receive),
             {true,
              "the last receiver changed without a message seen taken: a hand-off, or one sent and taken "
              "between two looks",
              -1,
              "unseen",
              {}});
    }
    next.emplace(c.id, std::move(q));
  }
  if (!s->first) {
    for (const auto& [id, q] : s->queues) {
      if (next.count(id) != 0) continue;
      watch_event e = record(WATCH_MSGCTL, q.c, 0);
      e.flags = IPC_RMID;
      e.qnum = q.c.qnum;
      e.qbytes = q.c.cbytes;
      seen(context, e,
           {true,
            "the queue went between two looks; its remover is not known, the messages are as last seen",
            -1,
            nullptr,
            {}});
    }
  }
  s->queues = std::move(next);
  s->first = false;
  return true;
}

void stop_sampler(Sampler* s) { delete s; }

bool list_standing(const QueueFilter& filter, void (*seen)(void*, const watch_event&, const Note&),
                   void* context) {
  std::vector<Counters> now;
  if (!read_counters(&now)) return false;
  for (const Counters& c : now) {
    if (!followed(filter, c)) continue;
    int error = 0;
    const std::vector<Copy> messages = copy_messages(c.id, c.qnum, &error);
    // A queue another user keeps to themselves is theirs to keep: it is named, once, and the
    // others are listed all the same.
    if (error == EACCES && messages.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: --standing: queue %d (key 0x%08x) may not be read here (%s); its %lu messages "
                   "are not listed\n",
                   program_name(), c.id, static_cast<unsigned>(c.key), std::strerror(error), c.qnum);
      continue;
    }
    // Taken or removed meanwhile is what the queue did, said below; anything else is a failure.
    if (error != 0 && error != ENOMSG && error != EIDRM && error != EINVAL) {
      errno = error;
      return false;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      watch_event e = record(WATCH_MSGRCV, c, 0);
      e.flags = kMsgCopy | IPC_NOWAIT;
      e.rule = static_cast<long long>(i);
      e.ret = static_cast<long long>(messages[i].bytes.size());
      with_text(&e, messages[i]);
      e.comm[0] = '\0';
      seen(context, e, {false, nullptr, -1, "standing", {}});
    }
    if (messages.size() < c.qnum) {
      static std::string why;
      why = "more messages stood than could be copied: " +
            (error != 0
                 ? std::string("the next copy said ") + std::strerror(error) + " (taken or removed meanwhile)"
                 : std::string("past the most copied at once"));
      // The record of what was not copied carries how many stood and how many were copied.
      watch_event more = record(0, c, 0);
      more.qnum = c.qnum;
      more.rule = static_cast<long long>(messages.size());
      seen(context, more, {false, why.c_str(), -1, "standing", {}});
    }
  }
  return true;
}

long list_blocked(const QueueFilter& filter, unsigned ns,
                  void (*seen)(void* context, const watch_event& e, const Note& n), void* context) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  long unread = 0;
  // A process that ended meanwhile, or a kernel thread (no namespaces), is no loss.
  // One thread reads each folder: readdir is sound here, and readdir_r is deprecated by glibc.
  // cppcheck-suppress readdirCalled
  while (const dirent* p = readdir(proc)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + p->d_name;
    struct stat st {};
    if (stat((base + "/ns/ipc").c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ESRCH) ++unread;
      continue;
    }
    if (ns != 0 && static_cast<unsigned>(st.st_ino) != ns) continue;
    DIR* tasks = opendir((base + "/task").c_str());
    if (tasks == nullptr) continue;
    // cppcheck-suppress readdirCalled
    while (const dirent* t = readdir(tasks)) {
      if (t->d_name[0] < '1' || t->d_name[0] > '9') continue;
      const std::string task = base + "/task/" + t->d_name;
      FILE* f = std::fopen((task + "/syscall").c_str(), "r");
      if (f == nullptr) {
        if (errno != ENOENT && errno != ESRCH) ++unread;
        continue;
      }
      long nr = -1;
      unsigned long a[5] = {};
      const int got = std::fscanf(f, "%ld %lx %lx %lx %lx %lx", &nr, &a[0], &a[1], &a[2], &a[3], &a[4]);
      std::fclose(f);
      if (got != 6 || (nr != SYS_msgsnd && nr != SYS_msgrcv)) continue;
      Counters c;
      c.id = static_cast<int>(a[0]);
      msqid_ds ds{};
      const bool known = (ns == 0 || ns == own_namespace()) && msgctl(c.id, IPC_STAT, &ds) == 0;
      if (known) c.key = ds.msg_perm.__key;
      if ((filter.by_id && filter.id != c.id) || (filter.by_key && (!known || filter.key != c.key))) continue;
      watch_event e = record(nr == SYS_msgsnd ? WATCH_MSGSND : WATCH_MSGRCV, c,
                             static_cast<unsigned>(std::strtoul(p->d_name, nullptr, 10)));
      e.found = known ? 1 : 0;
      e.ns = static_cast<unsigned>(st.st_ino);
      e.tid = static_cast<unsigned>(std::strtoul(t->d_name, nullptr, 10));
      e.size = a[2];
      e.rule = nr == SYS_msgrcv ? static_cast<long long>(a[3]) : 0;
      e.flags = static_cast<int>(nr == SYS_msgrcv ? a[4] : a[3]);
      if (struct stat owner{}; stat(task.c_str(), &owner) == 0) e.uid = owner.st_uid;
      seen(context, e, {false, nullptr, -1, "blocked", {}});
    }
    closedir(tasks);
  }
  closedir(proc);
  return unread;
}
