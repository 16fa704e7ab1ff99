// What ipc_watch knows stands on each queue it traces, kept from what stood there at the start
// and every send and receive since, so that each receive can be matched to the send of the
// message it took and say how long that message waited. Where it cannot be sure which message
// a receive took, or when that message was sent, it says so rather than guessing.
#pragma once

#include <sys/msg.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "watch/event.h"

// Whether a call took a message off its queue: a receive that got it, or one whose copy of it
// to the receiver failed (EFAULT: the kernel had already taken it), under MSG_COPY neither.
inline bool takes_message(const watch_event& e) {
  return e.call == WATCH_MSGRCV && (e.ret >= 0 || e.ret == -EFAULT) && (e.flags & MSG_COPY) == 0;
}

enum class WaitHow {
  kNone,       // not a receive that took a message
  kByRule,     // the message the kernel's own rule picks, as the sends were seen
  kByBytes,    // the order of the sends could not tell; the one message of those bytes
  kHandedOff,  // never stood on the queue: the sender gave it to this receiver
  kUnknown,    // said why in `why`
  kPending,    // its send's record has not come yet: to be tried again (retry) once it may have
};

struct Wait {
  WaitHow how = WaitHow::kNone;
  std::uint64_t ns = 0;           // from the send's return to the receive's, for kByRule and kByBytes
  std::uint64_t at_least_ns = 0;  // kUnknown for a message there before the watch: since it began
  const char* why = nullptr;
  // Found at this call: the kernel's count of the queue's messages stayed apart from the shadow's,
  // so calls were made that the watch did not see (a 32-bit program's entry, a call begun before
  // the watch). Said once a time, until the queue is seen empty.
  bool unseen_calls = false;
};

class Shadows {
 public:
  // What the shadows hold of all queues together, at most: messages (a queue itself counts as
  // one), and bytes kept to compare; past the bytes, a message keeps a keyed digest of them
  // instead, and past the messages the queues idle longest are let go of.
  static constexpr std::size_t kMostMessages = std::size_t{1} << 15;
  static constexpr std::size_t kMostKeptBytes = std::size_t{16} << 20;
  explicit Shadows(std::size_t most_messages = kMostMessages, std::size_t most_kept_bytes = kMostKeptBytes)
      : most_messages_(most_messages), most_kept_bytes_(most_kept_bytes) {}

  // `copy_begin_ns` and `copy_end_ns` bound the copy of what stood, CLOCK_MONOTONIC; `copied`:
  // whether the queues of namespace `ns` were copied at all. Calls seen before the copy are in
  // it; calls during it may or may not be, and make their queue unsure.
  // Called before the copy, and `copy_ended` after it.
  void start(unsigned ns, bool copied, std::uint64_t watch_begin_ns, std::uint64_t copy_begin_ns);
  void copy_ended(std::uint64_t copy_end_ns) { copy_end_ns_ = copy_end_ns; }
  // A message that stood on queue `qid` at the copy, oldest first; `more`: how many more stood
  // there than could be copied.
  void standing(const watch_event& copy);
  void standing_more(unsigned ns, int qid, std::size_t more);
  // Takes in a traced call and, for a receive that took a message, says how long it waited. A
  // receive's record can come before the record of the send it took from (the sender was
  // stopped between the two): then the wait is pending, and the caller holds the receive and
  // gives it to `retry` after each send of its queue, and with `last` once it waited long enough.
  Wait observe(const watch_event& e);
  Wait retry(const watch_event& held, bool last);
  // Records were lost: nothing since is known for sure until a queue is seen empty.
  void lost();
  // What the shadows hold now, of all queues: messages (queues counted in) and bytes kept.
  std::size_t held() const { return held_; }
  // How many times calls not seen were found, of all queues.
  std::uint64_t unseen_calls() const { return unseen_calls_; }
  // A difference from the kernel's count that lasts this long, over this many calls of the queue,
  // is one no call in flight explains: the queue is unsure; over more calls, some were not seen.
  static constexpr std::uint64_t kUnseenAfterNs = 250'000'000;
  static constexpr unsigned kApartCalls = 3;
  static constexpr unsigned kUnseenAfterCalls = 8;
  std::size_t kept_bytes() const { return kept_bytes_; }

 private:
  // A message's captured bytes, compared exactly; past the shadow's bound of kept bytes, a keyed
  // digest of them in their place. `unread`: the tracer could not read them at all.
  struct Message {
    long long type = 0;
    std::uint64_t size = 0;
    std::string bytes;
    std::uint64_t digest = 0;
    bool digested = false;
    bool unread = false;
    bool maybe_gone = false;  // see Queue::maybe_gone
    std::uint64_t sent_enter_ns = 0;
    std::uint64_t sent_exit_ns = 0;  // 0: sent before the watch
    unsigned sender_tid = 0;
  };
  using Id = std::pair<unsigned, int>;                // namespace, queue id
  using Seq = std::uint64_t;                          // a message's place in its queue's order
  using Shape = std::pair<long long, std::uint64_t>;  // type, size
  // A queue's messages in their order, and indexed so that no receive scans them: by type (the
  // oldest of each type among them, for MSG_EXCEPT), and by type and size, the only ones a
  // receive's bytes can be.
  struct Queue {
    std::map<Seq, Message> messages;
    std::map<long long, std::set<Seq>> by_type;
    std::set<std::pair<Seq, long long>> oldest;  // each type's oldest
    std::map<Shape, std::set<Seq>> by_shape;
    Seq next = 0;
    std::size_t uncopied = 0;      // stood there at the start, not copied
    const char* unsure = nullptr;  // why it is, until it is seen empty
    // Messages whose send's count says they may already be gone (handed off, or taken by a receive
    // whose record is yet to come), with when they were sent: not counted against the kernel's
    // count while their receive's record may still come.
    std::deque<std::pair<Seq, std::uint64_t>> maybe_gone;
    std::size_t gone = 0;      // of those, still shadowed
    unsigned apart_calls = 0;  // calls since the kernel's count last agreed with the shadow's
    std::uint64_t apart_since_ns = 0;
    bool unseen_found = false;
    std::list<Id>::iterator idle;  // its place among the queues, the one used last first
  };
  // A receive whose message's send was not yet seen, or a hand-off whose send was not.
  struct Early {
    std::uint64_t exit_ns = 0;
    Message m;
    bool handoff = false;
    unsigned sender_tid = 0;
    std::uint64_t handoff_ns = 0;
    bool undelivered = false;  // its bytes never reached the receiver: told by the hand-off alone
  };
  // What a record says a message is, its bytes not copied: a receive's are compared where they
  // lie, and digested only to be compared with a message whose bytes were let go.
  struct Got {
    long long type = 0;
    std::uint64_t size = 0;
    const char* bytes = nullptr;
    std::size_t n = 0;
    bool unread = false;
    mutable bool digested = false;
    mutable std::uint64_t digest = 0;
  };

  Queue& queue_of(const watch_event& e);
  Queue& make_queue(const Id& id, const char* unsure);
  void drop_queue(const Id& id);
  void bound();
  void send(Queue& q, const watch_event& e);
  bool taken_early(const watch_event& e, const Message& m);
  void remember_early(Queue& q, const watch_event& e, const Early& x);
  Wait receive(Queue& q, const watch_event& e, bool may_wait);
  Wait undelivered(Queue& q, const watch_event& e, bool may_wait);
  Wait unpicked(Queue& q, const watch_event& e, bool may_wait, const Got* got);
  std::optional<Wait> unknown_wait(const Queue& q, const Message& m, const watch_event& e) const;
  void send_before_copy(Queue& q, const watch_event& e);
  std::map<Seq, Message>::iterator by_rule(Queue& q, const watch_event& e);
  std::map<Seq, Message>::iterator by_bytes(Queue& q, const Got& got, int flags, bool* alike);
  bool alike_before(Queue& q, Seq picked, const Got& got, int flags);
  std::map<Seq, Message>::iterator handed_off(Queue& q, const watch_event& e, bool* looked_everywhere);
  static Got got_of(const watch_event& e, std::uint64_t size);
  static Got got_of(const Message& m);
  Message message_of(const watch_event& e, std::uint64_t size);
  void shadow(Queue& q, Message m);
  Message take(Queue& q, std::map<Seq, Message>::iterator at);
  void forget(Queue& q);
  std::uint64_t digest_of(const char* bytes, std::size_t n) const;
  bool same(const Message& sent, const Got& got, int flags) const;
  enum class Count { kAgrees, kApart, kUnseen };
  Count counted(Queue& q, const watch_event& e);

  std::map<Id, Queue> queues_;
  std::list<Id> idle_;  // every queue shadowed, the one used last first
  std::map<Id, std::vector<Early>> early_;
  std::size_t early_held_ = 0;
  // The namespaces whose queues were copied at the start, and those whose queues' shadows were
  // let go of: there a queue not shadowed is not known.
  std::map<unsigned, bool> copied_;
  std::set<unsigned> let_go_;
  std::uint64_t watch_begin_ns_ = 0;
  std::uint64_t copy_begin_ns_ = 0;
  std::uint64_t copy_end_ns_ = 0;
  std::size_t most_messages_;
  std::size_t most_kept_bytes_;
  std::size_t held_ = 0;
  std::size_t kept_bytes_ = 0;
  std::uint64_t unseen_calls_ = 0;
  unsigned char key_[16] = {};  // the digests', drawn at the start
  bool keyed_ = false;
};
