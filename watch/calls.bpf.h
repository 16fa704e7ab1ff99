/* A followed call's course through the tracer: its first tests, the pending call its entry
 * starts, the record its exit fills from it, and that record's way into the ring. For
 * ipc_watch.bpf.c only, included after its settings. */
#pragma once

/* Whether the calling process is ipc_watch itself: pids compared in ipc_watch's own PID
 * namespace, where it knows its own, since a watch in a container is another number outside. */
static __always_inline int is_self(void) {
  if (!self_may_call) return 0;
  __u32 tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  __u32 known = self_tgid;
  if (known != 0) return tgid == known;
  struct bpf_pidns_info in_own = {};
  if (bpf_get_ns_current_pid_tgid(self_pidns_dev, self_pidns_ino, &in_own, sizeof in_own) != 0) return 0;
  if (in_own.tgid != self_ns_tgid) return 0;
  self_tgid = tgid;
  return 1;
}

/* Whether a call on `id` may be of the object followed, by its id alone: the first test. */
static __always_inline int id_followed(int id) { return targ_id < 0 || id == targ_id; }

/* The number of `p` in its own (deepest) PID namespace, as a caller there knows itself. */
static __always_inline __u32 own_nr(struct pid* p) {
  if (!p) return 0;
  unsigned int level = p->level;
  return (__u32)kernel_read(
      struct upid,
      (char*)p + bpf_core_field_offset(struct pid, numbers) + level * bpf_core_type_size(struct upid), nr);
}

/* Forgets what the thread's last call's entry knew, but for what is still to be told of a call a
 * signal broke off, and the bytes of a send's text, which a send's entry reads anew. */
static __always_inline void clear_pending(struct pending* p) {
  __builtin_memset(p, 0, __builtin_offsetof(struct pending, restart));
  __builtin_memset(
      &p->entries_seen, 0,
      __builtin_offsetof(struct pending, text) - __builtin_offsetof(struct pending, entries_seen));
}

/* Starts a pending call for the current thread, or NULL when it is not one followed. Its id is
 * already held to the one followed; the namespace, the process and the key are tested here,
 * cheapest first, and a call on an object is held to the key followed once it is found. */
static __always_inline struct pending* begin(__u32 call, int qid, int kind) {
  struct ipc_namespace* ns = current_ipc_ns();
  __u32 inum = ns_inum(ns);
  if (targ_ns != 0 && inum != targ_ns) return NULL;
  if (is_self()) return NULL;
  struct kern_ipc_perm* perm = NULL;
  int key = 0;
  if (kind >= 0) {
    perm = find_object(ns, (enum ipc_kind)kind, qid);
    if (perm) key = kernel_read(struct kern_ipc_perm, perm, key);
    if (targ_key != 0 && (!perm || key != targ_key)) return NULL;
  }
  struct pending* p =
      bpf_task_storage_get(&calls, bpf_get_current_task_btf(), 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!p) {
    count_lost();
    return NULL;
  }
  /* A send whose exit was never seen gives its count back here. */
  if (p->counted) __sync_fetch_and_add(&sends_under_way, -1);
  clear_pending(p);
  p->enter_ns = bpf_ktime_get_ns();
  p->object = (__u64)perm;
  p->call = call;
  p->qid = qid;
  p->key = key;
  p->ns = inum;
  p->found = perm ? 1 : 0;
  return p;
}

/* The argument `at` of the current thread's system call, from its registers; 0 if unread. */
static __always_inline __u64 arg_of(const void* at) {
  __u64 v = 0;
  bpf_probe_read_kernel(&v, sizeof v, at);
  return v;
}

/* A receive or send under way when the watch began, whose entry it never saw: rebuilt at its
 * exit from the arguments its caller's registers still hold, if it is one followed. Its entry
 * time is unknown: 0, before anything the watch saw. What a send's buffer held when the kernel
 * took it is out of reach: its text is unread. */
static __always_inline struct pending* rebuild(__u32 call) {
  struct task_struct* task = bpf_get_current_task_btf();
  if (task->start_time > watch_began_ns) return NULL;
  __u32 inum = ns_inum(current_ipc_ns());
  if (targ_ns != 0 && inum != targ_ns) return NULL;
  struct pt_regs___watch* regs = (struct pt_regs___watch*)bpf_task_pt_regs(task);
  int qid = (int)arg_of(WATCH_ARG0(regs));
  if (!id_followed(qid)) return NULL;
  struct pending* p = begin(call, qid, IPC_KIND_QUEUE);
  if (!p) return NULL;
  p->enter_ns = 0;
  p->msgp = arg_of(WATCH_ARG1(regs));
  p->size = arg_of(WATCH_ARG2(regs));
  if (call == WATCH_MSGRCV) {
    p->rule = (__s64)arg_of(WATCH_ARG3(regs));
    p->flags = (__s32)arg_of(WATCH_ARG4(regs));
  } else {
    p->flags = (__s32)arg_of(WATCH_ARG3(regs));
    p->text_flags = WATCH_TEXT_UNREAD;
  }
  return p;
}

/* The calling thread's name, read from the thread itself. */
static __always_inline void name_record(struct watch_event* e) {
  __builtin_memcpy(e->comm, bpf_get_current_task_btf()->comm, sizeof e->comm);
}

/* The record of the current thread's finished call, filled from its entry; NULL if none. A
 * thread with no storage made no followed call since the watch began: its call of `older`
 * (0: of no kind that blocks) may be older than the watch. */
static __always_inline struct watch_event* finish(struct pending** out, __s64 ret, __u32 older) {
  struct pending* p = bpf_task_storage_get(&calls, bpf_get_current_task_btf(), 0, 0);
  if (!p && older != 0) p = rebuild(older);
  if (!p || p->call == 0) return NULL;
  __u64 id = bpf_get_current_pid_tgid();
  __u32 zero = 0;
  struct watch_event* e = bpf_map_lookup_elem(&scratch, &zero);
  if (!e) return NULL;
  e->enter_ns = p->enter_ns;
  e->exit_ns = bpf_ktime_get_ns();
  e->handoff_ns = p->handoff_ns;
  e->ret = ret;
  e->type = 0;
  e->rule = p->rule;
  e->size = p->size;
  e->qnum = p->qnum;
  e->qbytes = p->qbytes;
  e->addr = 0;
  e->call = p->call;
  e->flags = p->flags;
  e->pid = (__u32)(id >> 32);
  e->tid = (__u32)id;
  e->ns = p->ns;
  e->qid = p->qid;
  e->key = p->key;
  e->found = p->found;
  e->created = 0;
  e->mode = 0;
  e->handoff_pid = p->handoff_pid;
  e->handoff_tid = p->handoff_tid;
  e->text_len = 0;
  e->text_flags = 0;
  /* Read from the thread itself by plain loads, as the helpers would read them, without their
   * calls' cost on every record. */
  struct task_struct* task = bpf_get_current_task_btf();
  e->uid = task->cred->uid.val;
  e->ns_tid = own_nr(task->thread_pid);
  e->ns_pid = own_nr(task->group_leader->thread_pid);
  e->spare = 0;
  name_record(e);
  *out = p;
  return e;
}

static __always_inline void submit(struct watch_event* e) {
  __u64 len = e->text_len;
  if (len > WATCH_TEXT_MAX) len = WATCH_TEXT_MAX;
  len &= WATCH_TEXT_FIELD - 1;
  __u64 size = WATCH_EVENT_HEAD + len;
  __u32 zero = 0;
  __u64* lost_so_far = bpf_map_lookup_elem(&lost_total, &zero);
  e->lost_before = lost_so_far ? *lost_so_far : 0;
  /* Added without a lock: two CPUs that add at once may lose one's bytes, which moves a
   * wake-up by a record and costs nothing else, where a locked add costs every record. */
  __u64 before = ring_bytes;
  ring_bytes = before + size;
  __u64 flags = before / WAKE_AT != (before + size) / WAKE_AT ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
  if (bpf_ringbuf_output(&events, e, size, flags) != 0) count_lost();
}

/* How many messages the queue holds just after a send or receive that went through, read
 * without its lock: a count another call may already have moved, which is all ipc_watch takes
 * it for. The queue is the one found at entry; one removed since reads as whatever its memory
 * holds, and its removal's record follows. */
static __always_inline void read_depth(struct watch_event* e, const struct pending* p) {
  if (!p->object) return;
  e->qnum = kernel_read(struct msg_queue, msg_queue_of(p->object), q_qnum);
}

/* Ends the thread's call `p`, the storage finish() found it in. */
static __always_inline void end_call(struct pending* p) {
  if (p->counted) __sync_fetch_and_add(&sends_under_way, -1);
  p->counted = 0;
  p->call = 0;
}
