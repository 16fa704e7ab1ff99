// What one look of the sampler copies of a queue; see sample_look.h.
#include "watch/sample_look.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sampling {

namespace {

// Messages copied from a queue at one look for --standing: a deep queue is listed by its head
// and the count beyond it.
constexpr std::size_t kMostCopied = 4096;
// A queue up to this deep is copied whole at each look; a deeper one by its ends only: a copy by
// position walks the kernel's list from its head, so that a whole copy of n messages costs
// n * n / 2 steps under the queue's lock, which its users wait for.
constexpr std::size_t kWholeUpTo = 256;

// Copies positions [from, to) of the queue into `out`; kMoved where one was gone meanwhile.
Look copy_range(int id, std::size_t from, std::size_t to, std::vector<Copy>* out) {
  for (std::size_t at = from; at < to; ++at) {
    Copy c;
    if (!copy_at(id, at, &c)) return errno == ENOMSG ? Look::kMoved : Look::kFailed;
    out->push_back(std::move(c));
  }
  return Look::kTaken;
}

// The queue's counters as IPC_STAT gives them, into `c` (whose key and id stay); false with errno.
bool stat_queue(int id, Counters* c) {
  msqid_ds ds{};
  if (msgctl(id, IPC_STAT, &ds) == -1) return false;
  c->qnum = ds.msg_qnum;
  c->cbytes = ds.msg_cbytes;
  c->pid_send = static_cast<unsigned>(ds.msg_lspid);
  c->pid_receive = static_cast<unsigned>(ds.msg_lrpid);
  c->stime = ds.msg_stime;
  c->rtime = ds.msg_rtime;
  c->mode = ds.msg_perm.mode;
  return true;
}

}  // namespace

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

// The message at position `at`; false with errno where it could not be copied.
bool copy_at(int id, std::size_t at, Copy* out) {
  static std::vector<char> buf(sizeof(long) + 65536);
  for (;;) {
    const ssize_t n =
        msgrcv(id, buf.data(), buf.size() - sizeof(long), static_cast<long>(at), MSG_COPY | IPC_NOWAIT);
    if (n == -1 && errno == E2BIG && buf.size() < (64u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (n == -1) return false;
    std::memcpy(&out->type, buf.data(), sizeof out->type);
    out->bytes.assign(buf.data() + sizeof(long), static_cast<std::size_t>(n));
    return true;
  }
}

// What stands on the queue, oldest first, as far as it can be copied; one that went meanwhile
// gives what was copied. A copy that failed otherwise leaves its errno in `*error`.
std::vector<Copy> copy_messages(int id, unsigned long count, int* error) {
  std::vector<Copy> out;
  for (unsigned long at = 0; at < count && out.size() < kMostCopied; ++at) {
    Copy c;
    if (!copy_at(id, at, &c)) {
      if (error != nullptr) *error = errno;
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool same_counters(const Counters& a, const Counters& b) {
  return a.qnum == b.qnum && a.cbytes == b.cbytes && a.pid_send == b.pid_send &&
         a.pid_receive == b.pid_receive && a.stime == b.stime && a.rtime == b.rtime;
}

// Copies the queue whole where it is shallow, else its first `head` and last `tail` messages,
// and makes sure the copies are of one moment: a shallow queue is copied twice, and must be the
// same both times (a message taken from the middle while it was copied shifts what follows it);
// of a deep one both ends are copied again. kMoved where they are not; kFailed leaves errno.
Look take_snapshot(const Counters& listed, std::size_t head, std::size_t tail, Snapshot* out) {
  Snapshot s;
  s.c = listed;
  if (!stat_queue(listed.id, &s.c)) return Look::kFailed;
  const std::size_t n = s.c.qnum;
  s.whole = n <= kWholeUpTo || n <= head + tail;
  if (s.whole) {
    std::vector<Copy> again;
    for (std::vector<Copy>* copy : {&s.head, &again})
      if (const Look l = copy_range(listed.id, 0, n, copy); l != Look::kTaken) return l;
    // Taken or sent at the tail meanwhile, the queue holds more or fewer than were copied.
    Copy past;
    if (!(again == s.head) || copy_at(listed.id, n, &past) || errno != ENOMSG) return Look::kMoved;
    // The counters are those of what was copied.
    s.c.cbytes = 0;
    for (const Copy& c : s.head) s.c.cbytes += c.bytes.size();
  } else {
    if (const Look l = copy_range(listed.id, 0, head, &s.head); l != Look::kTaken) return l;
    if (const Look l = copy_range(listed.id, n - tail, n, &s.tail); l != Look::kTaken) return l;
    Counters again = s.c;
    if (!stat_queue(listed.id, &again)) return Look::kFailed;
    // As many messages of as many bytes, and both ends as they were: a message taken and another
    // of the same size sent meanwhile would have shifted one end. Only one sent and taken past the
    // tail copied leaves all of it so, and changes none of the copies either.
    if (again.qnum != n || again.cbytes != s.c.cbytes) return Look::kMoved;
    Copy c;
    if (!copy_at(listed.id, 0, &c) || !(c == s.head.front())) return Look::kMoved;
    if (!copy_at(listed.id, n - 1, &c) || !(c == s.tail.back())) return Look::kMoved;
  }
  *out = std::move(s);
  return Look::kTaken;
}

unsigned long long now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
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
  e.qnum = c.qnum;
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

// What the counters say of a queue at one look: "3 messages of 150 bytes".
std::string held(const Counters& c) {
  return std::to_string(c.qnum) + (c.qnum == 1 ? " message of " : " messages of ") +
         std::to_string(c.cbytes) + " bytes";
}

}  // namespace sampling
