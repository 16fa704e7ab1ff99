// What stands on the queues and who waits on them, listed once at the start of a watch; see
// sample.h.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/number.h"
#include "common/util.h"
#include "watch/sample.h"
#include "watch/sample_look.h"

using namespace sampling;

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
      std::fprintf(stderr,
                   "%s: --standing: queue %d (key %s) may not be read here (%s); its %lu messages "
                   "are not listed\n",
                   program_name(), c.id, key_text(c.key).text, std::strerror(error), c.qnum);
      continue;
    }
    // Taken or removed meanwhile is what the queue did, said below; anything else is a failure.
    if (error != 0 && error != ENOMSG && error != EIDRM && error != EINVAL) {
      errno = error;
      return false;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      watch_event e = record(WATCH_MSGRCV, c, 0);
      e.flags = MSG_COPY | IPC_NOWAIT;
      e.rule = static_cast<long long>(i);
      e.ret = static_cast<long long>(messages[i].bytes.size());
      with_text(&e, messages[i]);
      e.comm[0] = '\0';
      seen(context, e, {false, nullptr, -1, NoteKind::kStanding, {}});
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
      seen(context, more, {false, why.c_str(), -1, NoteKind::kStanding, {}});
    }
  }
  return true;
}

namespace {

// What a queue id names in an IPC namespace: its key, or why it could not be told.
struct Looked {
  bool known = false;
  key_t key = 0;
  std::string why;
};

// Looks queue `id` up in the IPC namespace that `ns_fd` holds open, which need not be the
// watch's: a thread of its own enters it and ends, so the watch's other calls stay in its own
// namespace, and the open descriptor keeps the namespace whole if its processes end meanwhile.
Looked look_up(int id, int ns_fd, bool own) {
  Looked l;
  const auto stat_it = [&] {
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) != 0) {
      l.why = std::string("msgctl IPC_STAT: ") + std::strerror(errno);
      return;
    }
    l.known = true;
    l.key = ds.msg_perm.__key;
  };
  if (own) {
    stat_it();
    return l;
  }
  std::thread there([&] {
    if (setns(ns_fd, CLONE_NEWIPC) != 0) {
      l.why = std::string("entering its namespace: ") + std::strerror(errno);
      return;
    }
    stat_it();
  });
  there.join();
  return l;
}

// One process's IPC namespace, held open, for the look-ups of its threads' queues.
struct Process {
  std::string base;  // its /proc folder
  unsigned pid = 0;
  int ns_fd = -1;
  unsigned ns = 0;
};

// What the blocked listing carries from thread to thread.
struct Blocked {
  const QueueFilter& filter;
  unsigned own;
  // Each queue once a namespace: its threads' waits name it alike.
  std::map<std::pair<unsigned, int>, Looked> looked;
  void (*seen)(void*, const watch_event&, const Note&);
  void* context;
};

// Hands thread `tid` of `p` to `seen` if it sleeps in msgsnd or msgrcv on a followed queue.
// False where its call could not be read.
bool blocked_thread(Blocked* b, const Process& p, const char* tid) {
  const std::string task = p.base + "/task/" + tid;
  FILE* f = std::fopen((task + "/syscall").c_str(), "r");
  if (f == nullptr) return errno == ENOENT || errno == ESRCH;
  long nr = -1;
  unsigned long a[5] = {};
  const int got = std::fscanf(f, "%ld %lx %lx %lx %lx %lx", &nr, &a[0], &a[1], &a[2], &a[3], &a[4]);
  std::fclose(f);
  if (got != 6 || (nr != SYS_msgsnd && nr != SYS_msgrcv)) return true;
  Counters c;
  c.id = static_cast<int>(a[0]);
  auto at = b->looked.find({p.ns, c.id});
  if (at == b->looked.end())
    at = b->looked.emplace(std::make_pair(p.ns, c.id), look_up(c.id, p.ns_fd, p.ns == b->own)).first;
  const Looked& l = at->second;
  if (l.known) c.key = l.key;
  if ((b->filter.by_id && b->filter.id != c.id) || (b->filter.by_key && (!l.known || b->filter.key != c.key)))
    return true;
  watch_event e = record(nr == SYS_msgsnd ? WATCH_MSGSND : WATCH_MSGRCV, c, p.pid);
  e.found = l.known ? 1 : 0;
  e.ns = p.ns;
  e.tid = static_cast<unsigned>(std::strtoul(tid, nullptr, 10));
  e.size = a[2];
  e.rule = nr == SYS_msgrcv ? static_cast<long long>(a[3]) : 0;
  e.flags = static_cast<int>(nr == SYS_msgrcv ? a[4] : a[3]);
  if (struct stat owner{}; stat(task.c_str(), &owner) == 0) e.uid = owner.st_uid;
  Note n{false, nullptr, -1, NoteKind::kBlocked, {}};
  n.elsewhere = p.ns != b->own;
  n.unknown = l.known ? nullptr : l.why.c_str();
  b->seen(b->context, e, n);
  return true;
}

}  // namespace

long list_blocked(const QueueFilter& filter, unsigned ns,
                  void (*seen)(void* context, const watch_event& e, const Note& n), void* context) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  Blocked b{filter, own_namespace(), {}, seen, context};
  long unread = 0;
  // A process that ended meanwhile, or a kernel thread (no namespaces), is no loss.
  // One thread reads each folder: readdir is sound here, and readdir_r is deprecated by glibc.
  // cppcheck-suppress readdirCalled
  while (const dirent* d = readdir(proc)) {
    if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
    Process p;
    p.base = std::string("/proc/") + d->d_name;
    p.pid = static_cast<unsigned>(std::strtoul(d->d_name, nullptr, 10));
    // Held open, the namespace stays the one its ids were read in, whatever the process does.
    p.ns_fd = open((p.base + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (p.ns_fd == -1 || fstat(p.ns_fd, &st) != 0) {
      if (errno != ENOENT && errno != ESRCH) ++unread;
      if (p.ns_fd != -1) close(p.ns_fd);
      continue;
    }
    p.ns = static_cast<unsigned>(st.st_ino);
    DIR* tasks = ns != 0 && p.ns != ns ? nullptr : opendir((p.base + "/task").c_str());
    // cppcheck-suppress readdirCalled
    while (const dirent* t = tasks != nullptr ? readdir(tasks) : nullptr)
      if (t->d_name[0] >= '1' && t->d_name[0] <= '9' && !blocked_thread(&b, p, t->d_name)) ++unread;
    if (tasks != nullptr) closedir(tasks);
    close(p.ns_fd);
  }
  closedir(proc);
  return unread;
}
