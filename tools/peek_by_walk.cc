// ipc_peek's one-pass reader: the whole queue read inside the kernel in one walk of its list,
// where ipc_peek may trace, and shown only if the queue stood still through the walk.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/util.h"
#include "tools/peek.h"
#ifdef IPCTALK_PEEK_WALK
#include "tools/peek_walk.h"
#endif

#ifdef IPCTALK_PEEK_WALK
namespace {

// The walks tried on a queue whose counters keep moving under them before it is copied.
constexpr int kWalks = 4;

// Whether two looks at the queue saw the same counters, last sender and receiver and times.
bool same_counters(const msqid_ds& a, const msqid_ds& b) {
  return a.msg_qnum == b.msg_qnum && a.msg_cbytes == b.msg_cbytes && a.msg_lspid == b.msg_lspid &&
         a.msg_lrpid == b.msg_lrpid && a.msg_stime == b.msg_stime && a.msg_rtime == b.msg_rtime &&
         a.msg_ctime == b.msg_ctime;
}

bool same_as(const peek_counters& c, const msqid_ds& ds) {
  return c.deleted == 0 && c.qnum == ds.msg_qnum && c.cbytes == ds.msg_cbytes && c.stime == ds.msg_stime &&
         c.rtime == ds.msg_rtime && c.ctime == ds.msg_ctime && c.lspid == ds.msg_lspid &&
         c.lrpid == ds.msg_lrpid;
}

// Whether the walk read the queue whole as it stood from `before` to `after`: it found it, came
// back to the list's head having read as many messages and bytes as the counters say, with
// room for all of them, and the counters, last sender and receiver and times stood still from
// the look before it, through its start and its end, to the look after it.
bool walked_whole(const peek_walk& w, const msqid_ds& before, const msqid_ds& after) {
  return w.found != 0 && w.closed != 0 && w.overflow == 0 && w.broken == 0 && w.messages == w.start.qnum &&
         w.bytes == w.start.cbytes && same_as(w.start, before) && same_as(w.end, after) &&
         same_counters(before, after);
}

struct Shown {
  Printer* out;
  Kind kind;
  std::size_t wanted;
  std::size_t shown;
};

void show_walked(void* context, long type, std::string_view bytes) {
  auto* s = static_cast<Shown*>(context);
  if (s->shown == s->wanted || std::ferror(stdout) != 0) return;
  s->out->message(s->shown, type, bytes, s->kind);
  ++s->shown;
}

int walk_and_show(const Target& t, std::size_t head, bool required, Walker* w, Printer& out) {
  time_t began = 0;
  msqid_ds before{};
  msqid_ds after{};
  peek_walk walk{};
  bool waited = false;
  if (settle(t, &began, &before) == -1) return fail_stat(t, "msgctl IPC_STAT");
  for (int tries = 0;;) {
    if (walk_once(w, &after, &walk) == -1) {
      if (errno != EIDRM && errno != EINVAL) return fail(t, "msgctl IPC_STAT");
      out.queue_head(t, before);
      QueueEnd end;
      end.removed = true;
      end.at_start = before.msg_qnum;
      end.head = head;
      out.queue_end(end);
      return kExitOk;
    }
    if (walked_whole(walk, before, after)) {
      // Both times in the second the walk began: a message taken and another sent within it
      // would leave no trace. Once more from the next second; then it may have changed.
      if (!change_can_hide(before, began) || waited) break;
      waited = true;
      wait_past(began);
    } else if (walk.walks == 0 || walk.found == 0 || ++tries == kWalks) {
      if (!required) return kCopyInstead;
      // A reader that saw no call, or no queue of that id, would see none the next time either.
      const char* why = walk.walks == 0   ? "its reader did not see the call that makes it walk"
                        : walk.found == 0 ? "its reader found no queue of this id in this IPC namespace"
                                          : "the queue changed under each of its walks";
      std::fflush(stdout);
      std::fprintf(
          stderr,
          "%s: %s: cannot read the queue in one pass: %s (without --walk its messages are copied one "
          "by one)\n",
          program_name(), what(t).c_str(), why);
      return kExitFailure;
    }
    // Again at once: a queue that moved a moment ago may stand still the next.
    began = kernel_seconds();
    if (msgctl(t.kernel_id, IPC_STAT, &before) == -1) return fail_stat(t, "msgctl IPC_STAT");
  }
  out.queue_head(t, before);
  Shown shown{&out, t.kind, std::min<std::size_t>(walk.messages, head), 0};
  const bool whole = read_walk(w, show_walked, &shown);
  QueueEnd end;
  end.changed = !whole || shown.shown != shown.wanted;
  end.maybe_changed = !end.changed && change_can_hide(before, began);
  end.at_start = before.msg_qnum;
  end.now = after.msg_qnum;
  end.shown = shown.shown;
  end.head = head;
  out.queue_end(end);
  return kExitOk;
}

}  // namespace
#endif

int peek_by_walk(const Target& t, std::size_t head, bool required, const msqid_ds& ds, Printer& out) {
#ifdef IPCTALK_PEEK_WALK
  std::string why;
  const std::size_t ring = walk_ring_bytes(ds.msg_qnum, ds.msg_cbytes);
  Walker* w = ring == 0 ? nullptr : start_walker(t.kernel_id, ring, &why);
  if (ring == 0) why = "the queue holds more than its reader takes (64 MiB of records)";
  if (w == nullptr) {
    if (!required) return kCopyInstead;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: cannot read the queue in one pass: %s\n", program_name(), what(t).c_str(),
                 why.c_str());
    return kExitFailure;
  }
  const int status = walk_and_show(t, head, required, w, out);
  stop_walker(w);
  return status;
#else
  (void)head;
  (void)ds;
  (void)out;
  if (!required) return kCopyInstead;
  std::fprintf(stderr,
               "%s: %s: cannot read the queue in one pass: this ipc_peek was built without its one-pass "
               "reader (it needs clang, bpftool and libbpf-dev)\n",
               program_name(), what(t).c_str());
  return kExitFailure;
#endif
}
