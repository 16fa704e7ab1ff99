// The one-pass reader's user side; see peek_walk.h.
#include "tools/peek_walk.h"

#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bpf/ring.h"
#include "bpf/tracing.h"
#include "tools/peek_walk_skeleton.h"

struct Walker {
  peek_walk_bpf* skel = nullptr;
  ring_buffer* ring = nullptr;
  int qid = -1;
  // The message being put together from its pieces, and whether the pieces fit.
  std::string bytes;
  long type = 0;
  std::size_t size = 0;
  bool open = false;
  bool whole = true;
  void (*seen)(void*, long, std::string_view) = nullptr;
  void* context = nullptr;
};

namespace {

// Records of the ring: a head each message and a segment each page of its text past the first;
// each with its ring header, rounded up to 8 bytes.
constexpr std::size_t kRecord = 8 + PEEK_PIECE_HEAD + 8;
// The ring is locked kernel memory: past this the messages are copied.
constexpr std::size_t kMostRing = std::size_t{64} << 20;

int on_piece(void* context, void* data, size_t size) {
  auto* w = static_cast<Walker*>(context);
  // The head is copied into a record of our own; the bytes are read where the ring has them.
  peek_piece p;
  if (size < PEEK_PIECE_HEAD) {
    w->whole = false;
    return 0;
  }
  std::memcpy(&p, data, PEEK_PIECE_HEAD);
  if (p.len > size - PEEK_PIECE_HEAD || p.len > PEEK_CHUNK) {
    w->whole = false;
    return 0;
  }
  const char* bytes = static_cast<const char*>(data) + PEEK_PIECE_HEAD;
  if (p.first != 0) {
    if (w->open) w->whole = false;
    w->type = p.type;
    w->size = p.size;
    w->bytes.assign(bytes, p.len);
    w->open = true;
  } else if (!w->open || w->bytes.size() + p.len > w->size) {
    w->whole = false;
    return 0;
  } else {
    w->bytes.append(bytes, p.len);
  }
  if (w->bytes.size() == w->size) {
    w->open = false;
    if (w->seen != nullptr && w->whole) w->seen(w->context, w->type, w->bytes);
  }
  return 0;
}

bool drain(Walker* w, void (*seen)(void*, long, std::string_view), void* context) {
  w->seen = seen;
  w->context = context;
  w->open = false;
  w->whole = true;
  const bool consumed = consume_ring(w->ring);
  w->seen = nullptr;
  if (!consumed) return false;
  if (w->open) w->whole = false;
  return w->whole;
}

}  // namespace

std::size_t walk_ring_bytes(unsigned long qnum, unsigned long cbytes) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || qnum > kMostRing || cbytes > kMostRing) return 0;
  const std::size_t segments = cbytes / 2048 + 1;
  const std::size_t need = 2 * ((qnum + segments) * kRecord + cbytes) + static_cast<std::size_t>(page);
  std::size_t ring = static_cast<std::size_t>(page);
  while (ring < need && ring <= kMostRing / 2) ring *= 2;
  return ring >= need ? ring : 0;
}

Walker* start_walker(int qid, std::size_t ring_bytes, std::string* why) {
  *why = why_tracing_is_not_allowed("sys_enter_msgctl");
  if (!why->empty()) return nullptr;
  keep_libbpf_cause();
  unsigned long long pidns_dev = 0;
  unsigned long long pidns_ino = 0;
  if (!own_pid_namespace(&pidns_dev, &pidns_ino)) {
    *why = std::string("reading its own PID namespace (/proc/self/ns/pid): ") + std::strerror(errno);
    return nullptr;
  }
  const peek_walk_setup setup{static_cast<unsigned>(getpid()),
                              pidns_dev,
                              pidns_ino,
                              qid,
                              static_cast<unsigned long>(sysconf(_SC_PAGESIZE)),
                              ring_bytes};
  const char* step = "";
  auto* w = new Walker;
  w->qid = qid;
  w->skel = walk_skeleton_start(&setup, &step);
  if (w->skel == nullptr) {
    *why = failed_step(step);
    delete w;
    return nullptr;
  }
  w->ring = open_ring(walk_skeleton_ring_fd(w->skel), on_piece, w, "the reader's", why);
  if (w->ring == nullptr) {
    stop_walker(w);
    return nullptr;
  }
  return w;
}

int walk_once(Walker* w, msqid_ds* after, peek_walk* walk) {
  drain(w, nullptr, nullptr);
  const peek_walk earlier = walk_skeleton_result(w->skel);
  walk_skeleton_arm(w->skel);
  const int got = msgctl(w->qid, IPC_STAT, after);
  const int saved = errno;
  *walk = walk_skeleton_result(w->skel);
  // A call the reader did not see (it was not there to see it) made no walk.
  if (walk->walks == earlier.walks) *walk = peek_walk{};
  errno = saved;
  return got;
}

bool read_walk(Walker* w, void (*seen)(void*, long, std::string_view), void* context) {
  return drain(w, seen, context);
}

void stop_walker(Walker* w) {
  if (w == nullptr) return;
  ring_buffer__free(w->ring);
  if (w->skel != nullptr) walk_skeleton_destroy(w->skel);
  delete w;
}
