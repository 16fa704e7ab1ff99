/* msgrcv: what its buffer holds at its exit, and the sender that handed it its message by
 * waking it. For ipc_watch.bpf.c only, included after watch/text.bpf.h. */
#pragma once

#define MSG_COPY 040000
#define EFAULT 14

static __always_inline int on_enter_msgrcv(struct sys_enter_ctx* ctx) {
  if (!id_followed((int)ctx->args[0])) return 0;
  struct pending* p = begin(WATCH_MSGRCV, (int)ctx->args[0], IPC_KIND_QUEUE);
  if (!p) return 0;
  restarted(p);
  p->msgp = ctx->args[1];
  p->size = ctx->args[2];
  p->rule = (__s64)ctx->args[3];
  p->flags = (__s32)ctx->args[4];
  return 0;
}

SEC("tracepoint/syscalls/sys_enter_msgrcv")
int enter_msgrcv(struct sys_enter_ctx* ctx) { return on_enter_msgrcv(ctx); }

static __always_inline int on_exit_msgrcv(struct sys_exit_ctx* ctx, int type_bytes, __u32 older) {
  struct pending* p = NULL;
  struct watch_event* e = finish(&p, ctx->ret, older);
  if (!e || p->call != WATCH_MSGRCV) return 0;
  if (ctx->ret >= 0) {
    long type = 0;
    int missing = read_message(e, p->msgp, (__u64)ctx->ret, type_bytes, &type);
    e->type = type;
    if (!(missing & READ_NO_TEXT)) e->text_len = text_bound((__u64)ctx->ret);
    read_depth(e, p);
  } else if (ctx->ret == -EFAULT && !(p->flags & MSG_COPY)) {
    /* The kernel fills the buffer only once it has taken the message off the queue: a buffer it
     * could not write to fails the call, and the message is gone all the same. */
    e->text_flags = WATCH_TEXT_UNREAD;
    read_depth(e, p);
  } else {
    e->handoff_pid = 0;
    e->handoff_tid = 0;
    e->handoff_ns = 0;
  }
  submit(e);
  mark_broken_off(p, ctx->ret);
  end_call(p);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_msgrcv")
int exit_msgrcv(struct sys_exit_ctx* ctx) { return on_exit_msgrcv(ctx, sizeof(long), WATCH_MSGRCV); }

/* A receiver woken by `sender` that has waited in msgrcv on its queue since before the watch:
 * its call is rebuilt here, from its registers, for its hand-off to be told at its exit. */
static __always_inline struct pending* waiting_since_before(struct task_struct* woken,
                                                            struct pending* sender) {
  if (woken->start_time > watch_began_ns) return NULL;
  struct pt_regs___watch* regs = (struct pt_regs___watch*)bpf_task_pt_regs(woken);
  if ((int)arg_of(WATCH_NR(regs)) != WATCH_NR_MSGRCV || (int)arg_of(WATCH_ARG0(regs)) != sender->qid)
    return NULL;
  if (ns_inum(woken->nsproxy->ipc_ns) != sender->ns) return NULL;
  struct pending* p = bpf_task_storage_get(&calls, woken, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!p) return NULL;
  clear_pending(p);
  p->msgp = arg_of(WATCH_ARG1(regs));
  p->size = arg_of(WATCH_ARG2(regs));
  p->rule = (__s64)arg_of(WATCH_ARG3(regs));
  p->flags = (__s32)arg_of(WATCH_ARG4(regs));
  /* The queue is the sender's own. */
  p->object = sender->object;
  p->call = WATCH_MSGRCV;
  p->qid = sender->qid;
  p->key = sender->key;
  p->ns = sender->ns;
  p->found = sender->found;
  return p;
}

/* A send that wakes a receiver waiting on the same queue has handed it the message: the
 * receive that follows names its sender. */
SEC("tp_btf/sched_waking")
int on_waking(__u64* ctx) {
  if (sends_under_way == 0) return 0;
  struct pending* sender = bpf_task_storage_get(&calls, bpf_get_current_task_btf(), 0, 0);
  if (!sender || sender->call != WATCH_MSGSND) return 0;
  struct task_struct* woken = (struct task_struct*)ctx[0];
  struct pending* receiver = bpf_task_storage_get(&calls, woken, 0, 0);
  if (!receiver) receiver = waiting_since_before(woken, sender);
  if (!receiver || receiver->call != WATCH_MSGRCV || receiver->qid != sender->qid ||
      receiver->ns != sender->ns)
    return 0;
  __u64 id = bpf_get_current_pid_tgid();
  receiver->handoff_ns = bpf_ktime_get_ns();
  receiver->handoff_pid = (__u32)(id >> 32);
  receiver->handoff_tid = (__u32)id;
  return 0;
}
