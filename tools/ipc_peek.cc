// ipc_peek: shows what waits on a queue (q) or in a segment (m), named by a key file and id, by
// its id or by its key, without taking or changing it. A message can only be read from a queue
// by taking it, which changes the very thing one wants to look at; Linux copies one without
// taking it through msgrcv with MSG_COPY, its position in place of the type (peek_copy.cc), and
// where ipc_peek may trace, a reader inside the kernel reads a long queue in one pass
// (peek_by_walk.cc). The chat and desk records are decoded by the key file they stand under, or
// by the key's project id; anything else is shown as bytes. Everything shown comes from objects
// any local user may write, so it is shown safely, cut while it is built, and memory stays
// bounded by what is printed.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/grammar.h"
#include "common/object_calls.h"
#include "common/usage.h"
#include "common/util.h"
#include "tools/peek.h"
#include "tools/peek_options.h"
#ifdef IPCTALK_PEEK_WALK
#include "bpf/tracing.h"
#endif

namespace {

int peek_queue(const Target& t, std::size_t head, Reader reader, Printer& out) {
  if (reader != Reader::kCopy) {
    msqid_ds ds{};
    if (msgctl(t.kernel_id, IPC_STAT, &ds) == -1) return fail_stat(t, "msgctl IPC_STAT");
    if (reader == Reader::kWalk || std::min<std::size_t>(ds.msg_qnum, head) > kCheapCopies) {
      const int walked = peek_by_walk(t, head, reader == Reader::kWalk, ds, out);
      if (walked != kCopyInstead) return walked;
    }
  }
  return peek_by_copy(t, head, out);
}

// ---- The segment ----

int peek_segment(const Target& t, Printer& out) {
  shmid_ds ds{};
  if (shmctl(t.kernel_id, IPC_STAT, &ds) == -1) return fail_stat(t, "shmctl IPC_STAT");
  out.segment_head(t, ds);
  // Reading it means attaching, as any reader does; read-only, so nothing in it can change.
  const char* mem = static_cast<const char*>(shmat(t.kernel_id, nullptr, SHM_RDONLY));
  if (mem == reinterpret_cast<const char*>(-1)) return fail_closing(t, "shmat", out);
  const std::string_view field(mem, ds.shm_segsz);
  const std::size_t end = field.find('\0');
  out.segment_text(field.substr(0, end), end != std::string_view::npos);
  shmdt(mem);
  return kExitOk;
}

int peek(const Target& t, std::size_t head, Reader reader, Printer&& out) {
  switch (t.object_kind) {
    case ObjectKind::kQueue:
      return peek_queue(t, head, reader, out);
    case ObjectKind::kSegment:
      return peek_segment(t, out);
    case ObjectKind::kSemaphores:
      break;
  }
  // No printer shows a semaphore set yet, and the grammar names none.
  errno = ENOTSUP;
  return fail(t, "showing it");
}

// The object the user named, found in the kernel: -1, or the status of a failure said.
int find(const ObjectName& o, Target* t) {
  t->object_kind = o.kind;
  if (o.by_id) {
    t->kernel_id = o.id;
    t->key_known = false;
    // The kernel tells the key of an id.
    ipc_perm perm{};
    const bool got = stat_object(t->object_kind, t->kernel_id, &perm);
    if (!got && errno == EINVAL) return missing(*t);
    if (!got) return fail(*t, words_of(t->object_kind).stat_call);
    t->key = perm.__key;
    t->key_known = true;
    t->kind = kind_of_key(t->key);
    return -1;
  }
  if (o.by_key) {
    t->key = o.key;
    t->kind = kind_of_key(t->key);
  } else {
    t->path = o.path;
    t->project = o.project;
    t->key = key_or_warn({t->path, t->project});
    if (t->key == -1) return kExitFailure;
    t->kind = kind_of_file(t->path, t->project);
  }
  t->kernel_id = get_object(t->object_kind, t->key);
  if (t->kernel_id == -1 && errno == ENOENT) return missing(*t);
  if (t->kernel_id == -1) return fail(*t, words_of(t->object_kind).get_call);
  return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kPeekUsage);
  if (argc == 2 && argv[1] == kOptionListFlag) return print_option_list(peek_option_list());
  reserve_standard_descriptors();
  PeekOptions o;
  if (Refusal why; !read_peek_options(argc, argv, &o, &why)) return say_refusal(why, kPeekUsage);
#ifdef IPCTALK_PEEK_WALK
  if (o.verbose) say_libbpf_messages();
#endif
  Target t;
  if (const int failed = find(o.object, &t); failed != -1) return failed;
  const int status = o.json ? peek(t, o.head, o.reader, JsonPrinter(stdout, o.encoding))
                            : peek(t, o.head, o.reader, TextPrinter(stdout));
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) {
    warn_errno("write error on standard output");
    return kExitFailure;
  }
  return owner_lookup_failed() ? kExitFailure : status;
}
