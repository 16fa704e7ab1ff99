// What ipc_watch does with each record a source hands it: the shadow of the queues fed, each
// thread's order kept, the filters applied, and what passes them shown or counted for the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "watch/event.h"
#include "watch/options.h"
#include "watch/order.h"
#include "watch/shadow.h"
#include "watch/show.h"
#include "watch/summary.h"

class Watcher {
 public:
  Watcher(const Options& o, EventPrinter& printer) : o_(o), printer_(printer) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // A call the tracer saw, as the ring holds it: the shadow takes it in whatever is shown (a
  // receive's message may be any sent), and it goes in its thread's order.
  void traced(const watch_event& e);
  // Anything else, shown as it is: a sampled change, a thread blocked, what stood untraced.
  void seen(const watch_event& e, const Note& n);
  // What stood at the start of a traced watch: taken into the shadow, counted in the summary's
  // depths, and shown under --standing.
  void standing(const watch_event& e, const Note& n);
  // After a read: lets go of the receives held past their hold.
  void caught_up();
  // The watch ends: everything held is shown.
  void release_all() { order_.release_all(); }
  // Flushes what was shown; a failure stops the watch.
  void flush();

  // The count is reached, or the output failed: nothing more is shown.
  bool stopped() const { return done_ || output_failed_; }
  bool output_failed() const { return output_failed_; }
  int output_errno() const { return output_errno_; }
  unsigned long long shown() const { return shown_; }
  Shadows& shadows() { return shadows_; }
  const Summary& summary() const { return summary_; }

  // The same, for the sources' callbacks.
  static void traced_at(void* w, const watch_event& e) { static_cast<Watcher*>(w)->traced(e); }
  static void seen_at(void* w, const watch_event& e, const Note& n) { static_cast<Watcher*>(w)->seen(e, n); }
  static void standing_at(void* w, const watch_event& e, const Note& n) {
    static_cast<Watcher*>(w)->standing(e, n);
  }

 private:
  // Each record is classified once, as `k`, which goes along with it.
  bool wanted(const watch_event& e, const Note& n, CallKind k) const;
  // The attach a detach undoes named, then in order or shown, and the calls unseen said.
  void pass(const watch_event& e, const Note& n, CallKind k, bool in_order);
  void present(const watch_event& e, const Note& n, CallKind k);
  static void present_at(void* w, const watch_event& e, const Note& n, CallKind k) {
    static_cast<Watcher*>(w)->present(e, n, k);
  }
  void put(const watch_event& e, const Note& n, CallKind k);
  // A record of the watch's own making, from the head of `e`, its text none; one at a time.
  watch_event& made_from(const watch_event& e);
  void say_unseen(const watch_event& e);

  const Options& o_;
  EventPrinter& printer_;
  unsigned long long shown_ = 0;
  bool done_ = false;  // the count is reached
  bool output_failed_ = false;
  int output_errno_ = 0;
  unsigned long long lost_seen_ = 0;  // as the last traced record said
  Shadows shadows_;
  Order order_{&shadows_, present_at, this};
  Summary summary_;
  std::unique_ptr<watch_event> made_;  // made_from's: larger than a stack should hold
  // Where each process attached which segment, for its detaches.
  std::map<std::pair<unsigned, unsigned long long>, std::pair<int, int>> attached_;  // id, key
};
