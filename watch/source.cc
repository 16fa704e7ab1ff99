// The tracer and the sampler behind one face; see source.h.
#include "watch/source.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/util.h"
#include "watch/sample.h"
#include "watch/trace.h"

namespace {

// A tracer that cannot see the calls of 32-bit programs says so: their messages would pass
// unseen, and their receives' sends be unknown.
void say_what_is_unseen(const Options& o) {
  if (!kTracesCompatEntry) {
    std::fprintf(stderr, "%s: the calls of 32-bit programs are not seen here\n", program_name());
  } else if (!o.compat) {
    std::fprintf(stderr,
                 "%s: the calls of 32-bit programs (int $0x80) are not seen: following them slows every "
                 "system call of the machine; --32-bit does\n",
                 program_name());
  }
}

class Traced final : public Source {
 public:
  Traced(Tracer* t, const Options& o, bool copies) : t_(t), o_(o), copies_(copies) {}
  ~Traced() override { stop(); }
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;

  bool copies_standing() const override { return copies_; }
  bool copy_standing(Watcher* w) override { return list_standing(o_.object, Watcher::standing_at, w); }
  bool begin(Watcher*) override { return true; }
  std::string how() const override { return "traced"; }
  int pause_ms() const override { return 10; }
  bool read(int wait_ms, Watcher* w) override {
    const bool ok = read_tracer(t_, wait_ms, Watcher::traced_at, w);
    const int saved = errno;
    w->caught_up();
    errno = saved;
    return ok;
  }
  // Detach first: what is said next is the whole of what was seen.
  bool drain(Watcher* w) override { return drain_tracer(t_, Watcher::traced_at, w); }
  unsigned long long lost() const override { return t_ != nullptr ? lost_by_tracer(t_) : lost_; }
  void stop() override {
    if (t_ == nullptr) return;
    lost_ = lost_by_tracer(t_);
    stop_tracer(t_);
    t_ = nullptr;
  }
  void say_end(const Options&) const override {}

 private:
  Tracer* t_;
  const Options& o_;
  const bool copies_;
  unsigned long long lost_ = 0;
};

class Sampled final : public Source {
 public:
  Sampled(Sampler* s, const Options& o) : s_(s), o_(o) {}
  ~Sampled() override {
    if (pause_fd_ != -1) close(pause_fd_);
    stop_sampler(s_);
  }
  Sampled(const Sampled&) = delete;
  Sampled& operator=(const Sampled&) = delete;

  bool copies_standing() const override { return o_.standing; }
  bool copy_standing(Watcher* w) override { return list_standing(o_.object, Watcher::seen_at, w); }
  // The first look takes in what stands, so that what comes after the watching line is new.
  bool begin(Watcher* w) override {
    if (!read_sampler(s_, Watcher::seen_at, w)) {
      warn_errno("looking at the queues (/proc/sysvipc/msg and MSG_COPY)");
      return false;
    }
    pause_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (pause_fd_ == -1) warn_errno("epoll_create1");
    return pause_fd_ != -1;
  }
  std::string how() const override {
    char every[64];
    std::snprintf(every, sizeof every, "sampled every %.0f ms", sampler_interval_ms(s_));
    return every;
  }
  int pause_ms() const override { return sampler_pause_ms(s_); }
  bool read(int wait_ms, Watcher* w) override {
    const bool ok = read_sampler(s_, Watcher::seen_at, w);
    const int saved = errno;
    w->flush();
    // Between two looks it waits as the tracer's reader does, in epoll_wait (on an epoll of
    // nothing), so that whoever looks for where a watch sleeps finds one call either way.
    epoll_event none{};
    if (ok) epoll_wait(pause_fd_, &none, 1, wait_ms);
    errno = saved;
    return ok;
  }
  bool drain(Watcher*) override { return true; }
  unsigned long long lost() const override { return 0; }
  void stop() override {}
  void say_end(const Options& o) const override {
    std::fprintf(stderr, "%s: sampled: %llu looks, one every %.1f ms (the longest gap %.0f ms)\n",
                 program_name(), sampler_looks(s_), sampler_interval_ms(s_), sampler_longest_gap_ms(s_));
    if (o.summary)
      std::fprintf(
          stderr,
          "%s: the summary counts the messages its looks found sent and taken, and the deepest a "
          "look found a queue; those sent and taken between two looks, and every wait, are not in it\n",
          program_name());
  }

 private:
  Sampler* s_;
  const Options& o_;
  int pause_fd_ = -1;
};

// Sampling where tracing is not allowed, or refusing to under --exact.
std::unique_ptr<Source> sample_instead(const Options& o, unsigned ns, unsigned own, const std::string& why) {
  if (o.exact) {
    std::fprintf(stderr, "%s: cannot trace: %s; --exact refuses to sample instead\n", program_name(),
                 why.c_str());
    return nullptr;
  }
  if (o.all_namespaces || ns != own || o.kind != ObjectKind::kQueue) {
    std::fprintf(stderr, "%s: cannot trace: %s; and sampling sees only the queues of its own namespace\n",
                 program_name(), why.c_str());
    return nullptr;
  }
  std::string not_sampled;
  Sampler* sampler = start_sampler(o.object, &not_sampled);
  if (sampler == nullptr) {
    std::fprintf(stderr, "%s: cannot trace: %s; cannot sample either: %s\n", program_name(), why.c_str(),
                 not_sampled.c_str());
    return nullptr;
  }
  std::fprintf(stderr,
               "%s: cannot trace: %s; sampling instead, each line saying so: a hand-off is invisible and a "
               "message sent and taken between two looks is seen only as changed counters\n",
               program_name(), why.c_str());
  return std::make_unique<Sampled>(sampler, o);
}

}  // namespace

std::unique_ptr<Source> open_source(const Options& o, unsigned ns, unsigned own) {
  std::string why = why_tracing_is_not_allowed();
  Tracer* tracer = nullptr;
  if (why.empty())
    tracer = start_tracer(o.all_namespaces ? 0 : ns, o.object.by_id ? o.object.id : -1,
                          o.object.by_key ? static_cast<int>(o.object.key) : 0, o.kind, o.detach_bytes,
                          o.compat, o.buffer_bytes, &why);
  if (tracer == nullptr) return sample_instead(o, ns, own, why);
  say_what_is_unseen(o);
  // What stands at the start is copied once the tracer is attached: a call seen before the copy
  // is in it, one seen after is not, and one during it leaves its queue unsure.
  return std::make_unique<Traced>(tracer, o, o.kind == ObjectKind::kQueue && (o.all_namespaces || ns == own));
}
