/* ipc_peek's one-pass reader: at ipc_peek's own msgctl(id, IPC_STAT), once it has armed it,
 * finds the queue of that id in its IPC namespace, reads its counters, walks its list of
 * messages once (a step a message head or a segment of one), hands every piece to the ring,
 * and reads the counters again. The list is read without the queue's lock, which only the
 * kernel may take: what is read is judged by ipc_peek from the counts and the counters. */
/* The kernel's own types first: libbpf's headers are written against them. */
#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "bpf/kernel.h"
#include "bpf/objects.bpf.h"
#include "bpf/syscall.bpf.h"
#include "tools/peek_walk_record.h"

char LICENSE[] SEC("license") = "Dual MIT/GPL";

#define IPC_STAT 2
#define IPC_64 0x0100
/* bpf_loop's own bound on the steps of one loop. */
#define MAX_STEPS (1 << 23)

/* Set by ipc_peek before the load: itself, as its own PID namespace (of device and inode
 * self_pidns_*) knows it, the queue it reads and the kernel's page size. */
const volatile __u32 self_tgid = 0;
const volatile __u64 self_pidns_dev = 0;
const volatile __u64 self_pidns_ino = 0;
const volatile __s32 queue_id = -1;
const volatile __u64 page_size = 4096;

/* Set to 1 by ipc_peek just before the call that makes a walk; the walk sets it back. */
__u32 armed = 0;
struct peek_walk walk = {};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} pieces SEC(".maps");

/* Where a record is built: too large for the stack. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct peek_piece);
} scratch SEC(".maps");

/* The number of `p` in the pid namespace at `level` whose namespace is `ns`, as the kernel
 * gives a pid to a caller there; 0 where `p` is none or is not seen from there. */
static __always_inline __s32 pid_seen(struct pid* p, unsigned int level, struct pid_namespace* ns) {
  if (!p || BPF_CORE_READ(p, level) < level) return 0;
  struct upid* up = (struct upid*)((char*)p + bpf_core_field_offset(struct pid, numbers) +
                                   level * bpf_core_type_size(struct upid));
  struct pid_namespace* there = NULL;
  int nr = 0;
  bpf_core_read(&there, sizeof there, &up->ns);
  bpf_core_read(&nr, sizeof nr, &up->nr);
  return there == ns ? nr : 0;
}

static __always_inline void copy_counters(struct msg_queue* q, struct peek_counters* c) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct pid* me = BPF_CORE_READ(task, thread_pid);
  unsigned int level = BPF_CORE_READ(me, level);
  struct upid* mine = (struct upid*)((char*)me + bpf_core_field_offset(struct pid, numbers) +
                                     level * bpf_core_type_size(struct upid));
  struct pid_namespace* ns = NULL;
  bpf_core_read(&ns, sizeof ns, &mine->ns);
  c->qnum = BPF_CORE_READ(q, q_qnum);
  c->cbytes = BPF_CORE_READ(q, q_cbytes);
  c->stime = BPF_CORE_READ(q, q_stime);
  c->rtime = BPF_CORE_READ(q, q_rtime);
  c->ctime = BPF_CORE_READ(q, q_ctime);
  c->lspid = pid_seen(BPF_CORE_READ(q, q_lspid), level, ns);
  c->lrpid = pid_seen(BPF_CORE_READ(q, q_lrpid), level, ns);
  c->deleted = BPF_CORE_READ(q, q_perm.deleted) ? 1 : 0;
}

/* Where the walk stands between two steps. */
struct cursor {
  unsigned long head;    /* the list's head, in the queue */
  unsigned long at;      /* the list entry of the message being read, or the head */
  unsigned long msg;     /* that message */
  unsigned long seg;     /* the segment being read; 0 while in the message's head */
  unsigned long from;    /* the next byte to read */
  unsigned long left;    /* bytes of the message still to read */
  unsigned long in_part; /* of them, in the head or segment being read */
  unsigned long head_room;
  unsigned long seg_room;
  __u64 qnum;
  __u64 cbytes;
};

/* Hands `len` bytes from `from` to the ring as one record; 0, or -1 where it failed (said in
 * the walk's counts). */
static __always_inline int emit(__u32 first, long type, __u64 size, unsigned long from, unsigned long len) {
  __u32 zero = 0;
  struct peek_piece* p = bpf_map_lookup_elem(&scratch, &zero);
  if (!p) {
    walk.broken = 1;
    return -1;
  }
  p->first = first;
  p->type = type;
  p->size = size;
  len &= PEEK_CHUNK_FIELD - 1;
  p->len = (__u32)len;
  if (len != 0 && bpf_probe_read_kernel(p->bytes, len, (const void*)from) != 0) {
    walk.broken = 1;
    return -1;
  }
  if (bpf_ringbuf_output(&pieces, p, PEEK_PIECE_HEAD + len, BPF_RB_NO_WAKEUP) != 0) {
    walk.overflow = 1;
    return -1;
  }
  return 0;
}

static __always_inline unsigned long smaller(unsigned long a, unsigned long b) { return a < b ? a : b; }

/* The next message's head, from the list entry after the one read last. 1 ends the walk. */
static __always_inline long next_message(struct cursor* c) {
  /* The kernel's fields are named inside bpf_core_read, never the cursor's. */
  struct list_head* at = (struct list_head*)c->at;
  unsigned long next = 0;
  bpf_core_read(&next, sizeof next, &at->next);
  if (next == c->head) {
    walk.closed = 1;
    return 1;
  }
  /* One message more than the count said, or more bytes: a list that moved under the walk. */
  if (next == 0 || walk.messages >= c->qnum) {
    walk.broken = 1;
    return 1;
  }
  struct msg_msg* m = kernel_container_of(next, struct msg_msg, m_list);
  long type = 0;
  unsigned long size = 0;
  bpf_core_read(&type, sizeof type, &m->m_type);
  bpf_core_read(&size, sizeof size, &m->m_ts);
  if (size > c->cbytes - walk.bytes) {
    walk.broken = 1;
    return 1;
  }
  walk.messages += 1;
  walk.bytes += size;
  c->at = next;
  c->msg = (unsigned long)m;
  c->seg = 0;
  c->from = c->msg + bpf_core_type_size(struct msg_msg);
  c->in_part = smaller(size, c->head_room);
  unsigned long len = smaller(c->in_part, PEEK_CHUNK);
  if (emit(1, type, size, c->from, len) != 0) return 1;
  c->from += len;
  c->in_part -= len;
  c->left = size - len;
  return 0;
}

/* The next piece of the message being read, from the next segment once its head or segment is
 * read through. 1 ends the walk. */
static __always_inline long next_piece(struct cursor* c) {
  if (c->in_part == 0) {
    struct msg_msg* m = (struct msg_msg*)c->msg;
    struct msg_msgseg* s = (struct msg_msgseg*)c->seg;
    unsigned long seg = 0;
    if (!s) {
      bpf_core_read(&seg, sizeof seg, &m->next);
    } else {
      bpf_core_read(&seg, sizeof seg, &s->next);
    }
    if (seg == 0) {
      walk.broken = 1;
      return 1;
    }
    c->seg = seg;
    c->from = seg + bpf_core_type_size(struct msg_msgseg);
    c->in_part = smaller(c->left, c->seg_room);
  }
  unsigned long len = smaller(smaller(c->in_part, c->left), PEEK_CHUNK);
  if (emit(0, 0, 0, c->from, len) != 0) return 1;
  c->from += len;
  c->in_part -= len;
  c->left -= len;
  return 0;
}

/* One step: the next message's head, or the next segment of the message being read. 1 ends
 * the walk. */
static long step(__u64 index, void* context) {
  (void)index;
  struct cursor* c = context;
  return c->left == 0 ? next_message(c) : next_piece(c);
}

SEC("tracepoint/syscalls/sys_enter_msgctl")
int walk_queue(struct sys_enter_ctx* ctx) {
  if (!armed || (int)ctx->args[0] != queue_id || ((int)ctx->args[1] & ~IPC_64) != IPC_STAT) return 0;
  /* ipc_peek knows itself by the pid its own namespace gives it, which in a container is not
   * the one the machine knows it by. */
  struct bpf_pidns_info in_own = {};
  if (bpf_get_ns_current_pid_tgid(self_pidns_dev, self_pidns_ino, &in_own, sizeof in_own) != 0 ||
      in_own.tgid != self_tgid)
    return 0;
  armed = 0;
  __u32 walks = walk.walks + 1;
  __builtin_memset(&walk, 0, sizeof walk);
  walk.walks = walks;
  struct msg_queue* q = find_queue(current_ipc_ns(), queue_id);
  if (!q) return 0;
  walk.found = 1;
  copy_counters(q, &walk.start);
  struct cursor c = {};
  c.head = (unsigned long)&q->q_messages;
  c.at = c.head;
  c.qnum = walk.start.qnum;
  c.cbytes = walk.start.cbytes;
  c.head_room = page_size - bpf_core_type_size(struct msg_msg);
  c.seg_room = page_size - bpf_core_type_size(struct msg_msgseg);
  /* A step a head and a step a segment, or a piece of one where a page holds more than a
   * record; the walk ends itself at the head, or at a message past the count. */
  __u64 steps = c.qnum + 1 + 2 * (c.cbytes / PEEK_CHUNK + c.qnum);
  bpf_loop(steps < MAX_STEPS ? steps : MAX_STEPS, step, &c, 0);
  copy_counters(q, &walk.end);
  return 0;
}
