// The reader's cost per record in ipc_watch's shadow of the queues: sends and receives replayed
// through it, one queue kept at a depth, texts of a size, each text its own.
#include <sys/msg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "watch/shadow.h"

namespace {

watch_event record;

// Records of a send of message `i`, `bytes` long, onto a queue then `depth` deep.
void make_send(unsigned long long i, std::size_t bytes, unsigned long long depth, std::uint64_t now) {
  std::memset(&record, 0, WATCH_EVENT_HEAD);
  record.call = WATCH_MSGSND;
  record.ns = 1;
  record.qid = 1;
  record.tid = record.pid = 100;
  record.type = 1;
  record.size = bytes;
  record.text_len = static_cast<__u32>(bytes);
  std::memcpy(record.text, &i, std::min(bytes, sizeof i));
  record.enter_ns = now;
  record.exit_ns = now + 500;
  record.qnum = depth;
}

void make_receive(unsigned long long i, std::size_t bytes, unsigned long long depth, std::uint64_t now) {
  make_send(i, bytes, depth, now);
  record.call = WATCH_MSGRCV;
  record.tid = record.pid = 101;
  record.size = bytes;
  record.ret = static_cast<long long>(bytes);
}

// Nanoseconds a record, over `pairs` sends and receives at `depth`; with `behind`, the queue's
// depth is of another type, standing before the messages taken by their own type.
double per_record(std::size_t bytes, unsigned long long depth, unsigned long long pairs,
                  bool behind = false) {
  Shadows shadows;
  shadows.start(1, true, 1000, 2000);
  shadows.copy_ended(3000);
  std::memset(record.text, 'm', WATCH_TEXT_MAX);
  std::uint64_t now = 10000;
  for (unsigned long long i = 0; i < depth; ++i) {
    make_send(i, bytes, i + 1, now += 1000);
    if (behind) record.type = 2;
    shadows.observe(record);
  }
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned long long i = 0; i < pairs; ++i) {
    make_send(depth + i, bytes, depth + 1, now += 1000);
    shadows.observe(record);
    make_receive(behind ? depth + i : i, bytes, depth, now += 1000);
    record.rule = behind ? 1 : 0;
    if (shadows.observe(record).how != WaitHow::kByRule) {
      std::fprintf(stderr, "shadow_replay: receive %llu was not told by the rule\n", i);
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - begin;
  return took.count() / static_cast<double>(2 * pairs);
}

}  // namespace

int main() {
  for (const std::size_t bytes : {std::size_t{8}, std::size_t{WATCH_TEXT_MAX}}) {
    for (const unsigned long long depth : {1ULL, 64ULL, 4096ULL}) {
      const double ns = per_record(bytes, depth, bytes > 8 ? 200000 : 1000000);
      std::printf("shadow: %5zu-byte texts, queue %4llu deep: %8.1f ns a record\n", bytes, depth, ns);
    }
    const double ns = per_record(bytes, 4096, bytes > 8 ? 20000 : 100000, true);
    std::printf("shadow: %5zu-byte texts, taken by type behind 4096 of another: %8.1f ns a record\n", bytes,
                ns);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
