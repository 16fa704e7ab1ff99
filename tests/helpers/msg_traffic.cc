// msg_traffic: seeded random System V queue traffic for the test that holds ipc_watch to strace.
// Usage:
//   msg_traffic SEED CALLS
// Makes its queues in its own IPC namespace, then several threads at once open a key no queue
// has under IPC_CREAT alone: one makes it, the others find it. Then kProcesses processes of
// kThreads threads each make CALLS calls among them: sends and receives of every rule and flag,
// sizes 0 to msgmax, calls the kernel refuses (bad ids, sizes, types, buffers), full queues where
// sends sleep, buffers rewritten while a send sleeps and just after a receive returns. Each
// thread's choices follow from SEED alone; what the calls did is for strace to say. Whoever
// sleeps with nobody left to wake it is woken by the first process, with calls of its own. At
// the end it removes its queues and prints how many sleeping sends had their buffer rewritten
// and the id of the queue it removed last, which is its last call.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kProcesses = 4;
constexpr int kThreads = 2;
constexpr int kWorkers = kProcesses * kThreads;
constexpr int kQueues = 3;  // the last one tight: a few small messages fill it
constexpr unsigned long kTightBytes = 600;
constexpr long kTypes = 5;
constexpr std::size_t kBufferText = 65536;
constexpr long kPage = 4096;
// How many times the rewriter looks for a send asleep, 20 us apart, before it lets it be woken.
constexpr int kRewritePolls = 5000;
// No run of the test's takes this long; one that does is stuck, and says so.
constexpr int kGiveUpSeconds = 50;

struct Buffer {
  long type;
  char text[kBufferText];
};

// What a worker is doing, for the first process that wakes whoever sleeps with no one to wake it.
enum Doing : int { kIdle = 0, kSending = 1, kReceiving = 2, kFinished = 3 };

struct Slot {
  std::atomic<int> doing;
  std::atomic<unsigned long> serial;  // calls begun: a sleeper's stays put
  std::atomic<int> rewrite_pending;   // a sleeping send not to wake before its buffer is rewritten
  int qid;
  long type;
  int flags;
  std::size_t size;
};

struct Shared {
  int qids[kQueues];
  int gone_qid;  // a queue made and removed: an id the kernel refuses
  std::atomic<int> rewrites;
  Slot slots[kWorkers];
};

// What a worker asks its process's rewriter to do while its send sleeps.
struct RewriteRequest {
  std::atomic<int> state{0};  // 0 none, 1 asked, 2 rewritten, 3 given up (the send returned)
  std::atomic<int> in_call{0};
  pid_t tid = 0;
  Buffer* buffer = nullptr;
  std::size_t size = 0;
  std::atomic<int>* hold_wake = nullptr;  // the worker's Slot::rewrite_pending, let go once rewritten
  int polls = 0;                          // the rewriter's looks at a send not yet asleep
};

Shared* shared = nullptr;
long msgmax = 8192;

void pause_briefly(long ns) {
  const timespec t{0, ns};
  nanosleep(&t, nullptr);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "msg_traffic: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// splitmix64: one thread's choices, the same for a seed on every machine.
struct Random {
  std::uint64_t x;
  std::uint64_t next() {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  long below(long n) { return static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
};

// Sizes from 0 to msgmax, most small, the edges often.
std::size_t pick_size(Random& r) {
  switch (r.below(8)) {
    case 0:
      return 0;
    case 1:
      return static_cast<std::size_t>(msgmax);
    case 2:
      return static_cast<std::size_t>(r.below(msgmax + 1));
    case 3:
      return static_cast<std::size_t>(r.below(600));
    default:
      return static_cast<std::size_t>(r.below(64));
  }
}

void fill_text(Random& r, Buffer& b, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const long pick = r.below(10);
    // NULs, bytes that are no UTF-8 and plain letters alike.
    b.text[i] = pick == 0  ? '\0'
                : pick < 4 ? static_cast<char>(r.below(256))
                           : static_cast<char>('a' + r.below(26));
  }
  if (size > 0 && r.chance(20)) b.text[size - 1] = '\0';
}

// Whether thread `tid` of this process sleeps in msgsnd: past the kernel's copy of its message.
bool sleeps_in_send(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/wchan", tid);
  const int fd = open(path, O_RDONLY);
  if (fd == -1) return false;
  char wchan[64] = {};
  const ssize_t n = read(fd, wchan, sizeof wchan - 1);
  close(fd);
  return n > 0 && std::strncmp(wchan, "do_msgsnd", 9) == 0;
}

// Rewrites the buffer of each send it is asked to while that send sleeps; gives up on one that
// returned first.
void rewriter(RewriteRequest* reqs, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    for (int i = 0; i < kThreads; ++i) {
      RewriteRequest& req = reqs[i];
      if (req.state.load() != 1) {
        req.polls = 0;
        continue;
      }
      if (sleeps_in_send(req.tid)) {
        req.buffer->type = req.buffer->type % kTypes + 1;
        for (std::size_t at = 0; at < req.size; ++at)
          req.buffer->text[at] = static_cast<char>(~req.buffer->text[at]);
        shared->rewrites.fetch_add(1);
        req.hold_wake->store(0);
        req.state.store(2);
      } else if (req.in_call.load() == 0 || ++req.polls > kRewritePolls) {
        // Returned first, or never seen asleep (no wchan to read): woken as any other.
        req.hold_wake->store(0);
        req.state.store(3);
      }
    }
    pause_briefly(20000);
  }
}

class Worker {
 public:
  Worker(int index, std::uint64_t seed, RewriteRequest& req, char* read_only)
      : slot_(shared->slots[index]),
        r_{seed * 1000003 + static_cast<std::uint64_t>(index)},
        req_(req),
        read_only_(read_only) {}

  void run(unsigned long calls) {
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    for (unsigned long i = 0; i < calls; ++i) one_call();
    slot_.doing.store(kFinished);
  }

 private:
  int any_queue() { return shared->qids[r_.below(kQueues)]; }
  long any_type() { return 1 + r_.below(kTypes); }

  void begin(Doing d, int qid, long type, int flags, std::size_t size) {
    slot_.qid = qid;
    slot_.type = type;
    slot_.flags = flags;
    slot_.size = size;
    slot_.serial.fetch_add(1);
    slot_.doing.store(d);
  }
  void end() { slot_.doing.store(kIdle); }

  void send(int qid, long type, std::size_t size, int flags) {
    // A message longer than the tight queue's limit never fits there: its send would sleep for good.
    if (qid == shared->qids[kQueues - 1] && size > kTightBytes / 2) flags |= IPC_NOWAIT;
    b_.type = type;
    fill_text(r_, b_, size);
    begin(kSending, qid, type, flags, size);
    msgsnd(qid, &b_, size, flags);
    end();
  }

  void receive(int qid, std::size_t size, long rule, int flags) {
    begin(kReceiving, qid, rule, flags, size);
    const ssize_t got = msgrcv(qid, &b_, size, rule, flags);
    end();
    // What the kernel delivered is what it wrote before the call returned: a rewrite just after
    // must not be taken for it.
    if (got >= 0) {
      b_.type = -1;
      std::memset(b_.text, 0xee, static_cast<std::size_t>(got) + 1);
    }
  }

  // Fills the tight queue, then sends one more that sleeps, whose buffer the rewriter changes
  // while it sleeps: the kernel copied it at the call's start.
  void rewritten_send() {
    const int tight = shared->qids[kQueues - 1];
    // How many it takes to fill the queue is the other threads' doing: the fill draws from a
    // stream of its own, so that the thread's later choices stay the seed's.
    Random fill{r_.next()};
    for (int i = 0; i < 12; ++i) {
      b_.type = 1 + fill.below(kTypes);
      const std::size_t size = static_cast<std::size_t>(60 + fill.below(80));
      fill_text(fill, b_, size);
      begin(kSending, tight, b_.type, IPC_NOWAIT, size);
      const int sent = msgsnd(tight, &b_, size, IPC_NOWAIT);
      end();
      if (sent == -1) break;
    }
    const std::size_t size = static_cast<std::size_t>(1 + r_.below(100));
    b_.type = any_type();
    fill_text(r_, b_, size);
    req_.tid = tid_;
    req_.buffer = &b_;
    req_.size = size;
    req_.hold_wake = &slot_.rewrite_pending;
    req_.in_call.store(1);
    slot_.rewrite_pending.store(1);
    req_.state.store(1);
    begin(kSending, tight, b_.type, 0, size);
    msgsnd(tight, &b_, size, 0);
    end();
    req_.in_call.store(0);
    while (req_.state.load() == 1) pause_briefly(20000);
    req_.state.store(0);
    slot_.rewrite_pending.store(0);
  }

  void one_call() {
    const long pick = r_.below(100);
    if (pick < 30) {
      // A send, waiting or not, to any queue.
      send(any_queue(), any_type(), pick_size(r_), r_.chance(50) ? IPC_NOWAIT : 0);
    } else if (pick < 60) {
      // A receive by every rule, the size asked for below and above what waits.
      static constexpr long kRules[] = {0, 1, -1, 2};
      const long kind = kRules[r_.below(4)];
      long rule = kind == 0 ? 0 : kind * any_type();
      int flags = kind == 2 ? MSG_EXCEPT : 0;
      if (kind == 2) rule = any_type();
      if (r_.chance(50)) flags |= IPC_NOWAIT;
      if (r_.chance(35)) flags |= MSG_NOERROR;
      receive(any_queue(), pick_size(r_), rule, flags);
    } else if (pick < 64) {
      rewritten_send();
    } else if (pick < 68) {
      // Oversized: refused before anything is taken.
      send(any_queue(), any_type(), static_cast<std::size_t>(msgmax + 1 + r_.below(100)), IPC_NOWAIT);
    } else if (pick < 71) {
      // No such queue: one removed, and one never made.
      send(r_.chance(50) ? shared->gone_qid : 0x7ffffff0, any_type(), 4, IPC_NOWAIT);
    } else if (pick < 73) {
      send(any_queue(), -r_.below(3), 4, IPC_NOWAIT);  // a type below 1
    } else if (pick < 75) {
      // A send from memory that is not there.
      begin(kSending, any_queue(), 1, IPC_NOWAIT, 16);
      msgsnd(slot_.qid, reinterpret_cast<void*>(kPage), 16, IPC_NOWAIT);
      end();
    } else if (pick < 79) {
      // A receive into memory it may not write: the kernel takes the message, then fails the copy.
      const int qid = any_queue();
      begin(kReceiving, qid, 0, IPC_NOWAIT | MSG_NOERROR, 64);
      msgrcv(qid, read_only_, 64, 0, IPC_NOWAIT | MSG_NOERROR);
      end();
    } else if (pick < 82) {
      // A buffer far too short without MSG_NOERROR: E2BIG where a longer message waits.
      receive(any_queue(), static_cast<std::size_t>(r_.below(4)), 0, IPC_NOWAIT);
    } else if (pick < 84) {
      receive(any_queue(), static_cast<std::size_t>(-1), 0, IPC_NOWAIT);  // a negative size
    } else if (pick < 88) {
      // A copy by position, which takes nothing.
      const int qid = any_queue();
      begin(kReceiving, qid, 0, IPC_NOWAIT, kBufferText);
      msgrcv(qid, &b_, kBufferText, r_.below(4), MSG_COPY | IPC_NOWAIT);
      end();
    } else if (pick < 92) {
      // What the queue is and a setting it keeps: IPC_STAT is no event, IPC_SET is one.
      const int qid = any_queue();
      msqid_ds ds{};
      if (msgctl(qid, IPC_STAT, &ds) == 0 && r_.chance(50)) msgctl(qid, IPC_SET, &ds);
    } else if (pick < 96) {
      // A queue of its own, made, used and removed.
      const int own = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
      if (own != -1) {
        send(own, any_type(), pick_size(r_), IPC_NOWAIT);
        if (r_.chance(50)) receive(own, kBufferText, 0, IPC_NOWAIT);
        msgctl(own, IPC_RMID, nullptr);
      }
    } else {
      // A key the threads share: made by one, refused (EEXIST) to another meanwhile, looked up.
      constexpr key_t kSharedKey = 0x5eed0001;
      const int made = msgget(kSharedKey, IPC_CREAT | IPC_EXCL | 0600);
      const int found = msgget(kSharedKey, 0);
      if (made != -1) msgctl(made, IPC_RMID, nullptr);
      (void)found;
    }
  }

  Slot& slot_;
  Random r_;
  RewriteRequest& req_;
  char* read_only_;
  pid_t tid_ = 0;
  Buffer b_{};
};

// The key several threads open at once under IPC_CREAT alone.
constexpr key_t kTogetherKey = 0x5eed0002;
constexpr int kTogether = 4;
constexpr int kTogetherRounds = 8;

// kTogether threads that open kTogetherKey under IPC_CREAT alone at once, each once; what each
// opened goes to `ids`.
void open_at_once(int* ids) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(kTogether);
  for (int t = 0; t < kTogether; ++t) {
    threads.emplace_back([&ready, ids, t] {
      ready.fetch_add(1);
      while (ready.load() < kTogether) sched_yield();
      ids[t] = msgget(kTogetherKey, IPC_CREAT | 0600);
      // A plain lookup, which the watch does not show: strace sees it begin only once the
      // open has returned, a bound on that return that strace's own times do not give.
      msgget(kTogetherKey, 0);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Rounds in which kTogether threads open kTogetherKey under IPC_CREAT alone at once where no
// queue stands, so that one of them makes it; once all have returned, as many threads more open
// it so, lookups all (a thread of each kind, so that no thread's calls are alike); then the queue
// is removed for the next round.
void open_together() {
  for (int round = 0; round < kTogetherRounds; ++round) {
    int ids[2 * kTogether] = {};
    open_at_once(ids);
    open_at_once(ids + kTogether);
    for (const int id : ids)
      if (id == -1 || id != ids[0]) fail("msgget of the shared key");
    if (msgctl(ids[0], IPC_RMID, nullptr) == -1) fail("msgctl IPC_RMID");
  }
}

void run_process(int process, std::uint64_t seed, unsigned long calls) {
  auto* read_only = static_cast<char*>(mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (read_only == MAP_FAILED) fail("mmap");
  RewriteRequest reqs[kThreads];
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    workers.push_back(std::make_unique<Worker>(process * kThreads + t, seed, reqs[t], read_only));
  std::thread rewrite_thread(rewriter, reqs, std::cref(stop));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (const auto& w : workers) threads.emplace_back([&w, calls] { w->run(calls); });
  for (std::thread& t : threads) t.join();
  stop.store(true);
  rewrite_thread.join();
}

// Wakes a worker that sleeps with no one to wake it: a message its rule takes for a receive,
// room on the queue for a send. Calls of the first process's own, seen as any other.
void wake(const Slot& s, Buffer& b) {
  if (s.rewrite_pending.load() != 0) return;
  if (s.doing.load() == kSending) {
    msgrcv(s.qid, &b, kBufferText, 0, IPC_NOWAIT | MSG_NOERROR);
    return;
  }
  long type = s.type;
  if (s.type == 0 || s.type < 0) type = 1;
  if (s.type > 0 && (s.flags & MSG_EXCEPT) != 0) type = s.type % kTypes + 1;
  b.type = type;
  std::memcpy(b.text, "wake", 4);
  const std::size_t size = s.size < 4 ? s.size : 4;
  if (msgsnd(s.qid, &b, size, IPC_NOWAIT) == -1) msgrcv(s.qid, &b, kBufferText, 0, IPC_NOWAIT | MSG_NOERROR);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: msg_traffic SEED CALLS\n");
    return 2;
  }
  const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const unsigned long calls = std::strtoul(argv[2], nullptr, 10);
  if (std::FILE* f = std::fopen("/proc/sys/kernel/msgmax", "r")) {
    if (std::fscanf(f, "%ld", &msgmax) != 1 || msgmax <= 0 || msgmax > static_cast<long>(kBufferText) / 2)
      msgmax = 8192;
    std::fclose(f);
  }
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) fail("mmap");
  shared = new (memory) Shared{};
  for (int& q : shared->qids) {
    q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (q == -1) fail("msgget");
  }
  const int end_qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  shared->gone_qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (end_qid == -1 || shared->gone_qid == -1) fail("msgget");
  if (msgctl(shared->gone_qid, IPC_RMID, nullptr) == -1) fail("msgctl IPC_RMID");
  msqid_ds ds{};
  if (msgctl(shared->qids[kQueues - 1], IPC_STAT, &ds) == -1) fail("msgctl IPC_STAT");
  ds.msg_qbytes = kTightBytes;
  if (msgctl(shared->qids[kQueues - 1], IPC_SET, &ds) == -1) fail("msgctl IPC_SET");

  open_together();

  std::fflush(nullptr);
  std::vector<pid_t> children;
  children.reserve(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == -1) fail("fork");
    if (child == 0) {
      run_process(p, seed, calls / kWorkers);
      _exit(0);
    }
    children.push_back(child);
  }

  // Wakes whoever has slept through two looks in a row, until every worker has finished.
  static Buffer b;
  unsigned long seen[kWorkers] = {};
  const time_t give_up = std::time(nullptr) + kGiveUpSeconds;
  for (;;) {
    bool all_finished = true;
    for (int i = 0; i < kWorkers; ++i) {
      const Slot& s = shared->slots[i];
      const int doing = s.doing.load();
      if (doing != kFinished) all_finished = false;
      const unsigned long serial = s.serial.load();
      if ((doing == kSending || doing == kReceiving) && serial == seen[i]) wake(s, b);
      seen[i] = serial;
    }
    if (all_finished) break;
    if (std::time(nullptr) > give_up) {
      std::fprintf(stderr, "msg_traffic: the workers are stuck after %d s\n", kGiveUpSeconds);
      for (const Slot& s : shared->slots)
        std::fprintf(stderr, "msg_traffic: worker %s queue %d type %ld flags %#x size %zu\n",
                     s.doing.load() == kFinished  ? "finished"
                     : s.doing.load() == kSending ? "sending"
                                                  : "receiving",
                     s.qid, s.type, s.flags, s.size);
      for (const pid_t c : children) kill(c, SIGKILL);
      return 1;
    }
    pause_briefly(2000000);
  }
  int status = 0;
  for (const pid_t c : children) {
    if (waitpid(c, &status, 0) == -1) fail("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "msg_traffic: a worker process failed\n");
      return 1;
    }
  }
  for (const int q : shared->qids)
    if (msgctl(q, IPC_RMID, nullptr) == -1) fail("msgctl IPC_RMID");
  std::printf("rewrites %d\n", shared->rewrites.load());
  if (std::fflush(stdout) != 0) fail("stdout");
  if (msgctl(end_qid, IPC_RMID, nullptr) == -1) fail("msgctl IPC_RMID");
  std::printf("end %d\n", end_qid);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
