/* msgsnd: its type and text read at its entry, where the kernel takes them, and compared at
 * its exit with what its buffer holds then. For ipc_watch.bpf.c only, included after
 * watch/text.bpf.h. */
#pragma once

static __always_inline int on_enter_msgsnd(struct sys_enter_ctx* ctx, int type_bytes) {
  if (!id_followed((int)ctx->args[0])) return 0;
  struct pending* p = begin(WATCH_MSGSND, (int)ctx->args[0], IPC_KIND_QUEUE);
  if (!p) return 0;
  restarted(p);
  p->msgp = ctx->args[1];
  p->size = ctx->args[2];
  p->flags = (__s32)ctx->args[3];
  __sync_fetch_and_add(&sends_under_way, 1);
  p->counted = 1;
  /* The kernel takes the type and the text here, before it may sleep on a full queue. A page
   * the caller has not touched cannot be read from here (no fault is taken): none is told. */
  __u64 len = text_bound(p->size);
  __u64 first = half_bound(len);
  __u64 second = half_bound(len - first);
  long type = 0;
  /* A native message's type stands just before its text, as the pending call keeps them: one
   * read takes both. */
  if (type_bytes == sizeof p->type) {
    if (bpf_probe_read_user(&p->type, sizeof p->type + first, (const void*)p->msgp) != 0) {
      p->type = 0;
      p->text_flags = WATCH_TEXT_UNREAD;
      return 0;
    }
    type = p->type;
  } else if (read_type(&type, p->msgp, type_bytes) != 0 ||
             bpf_probe_read_user(p->text, first, (const void*)(p->msgp + type_bytes)) != 0) {
    p->text_flags = WATCH_TEXT_UNREAD;
    return 0;
  }
  if (second != 0) {
    struct text_rest* rest =
        bpf_task_storage_get(&rests, bpf_get_current_task_btf(), 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (!rest ||
        bpf_probe_read_user(rest->text, second, (const void*)(p->msgp + type_bytes + TEXT_HALF)) != 0) {
      p->text_flags = WATCH_TEXT_UNREAD;
      return 0;
    }
  }
  p->type = type;
  p->text_len = (__u32)len;
  return 0;
}

SEC("tracepoint/syscalls/sys_enter_msgsnd")
int enter_msgsnd(struct sys_enter_ctx* ctx) { return on_enter_msgsnd(ctx, sizeof(long)); }

static __always_inline int on_exit_msgsnd(struct sys_exit_ctx* ctx, int type_bytes, __u32 older) {
  struct pending* p = NULL;
  struct watch_event* e = finish(&p, ctx->ret, older);
  if (!e || p->call != WATCH_MSGSND) return 0;
  e->type = p->type;
  e->text_flags = p->text_flags;
  /* The message queued is what the entry read; a buffer that reads otherwise now was changed
   * while the kernel held its copy. A refused send queued nothing. */
  if (ctx->ret == 0 && !(p->text_flags & WATCH_TEXT_UNREAD)) {
    __u64 len = text_bound(p->text_len);
    __u64 first = half_bound(len);
    __u64 second = half_bound(len - first);
    long type = 0;
    int missing = read_message(e, p->msgp, first, type_bytes, &type);
    int changed = (missing & READ_NO_TYPE) || type != p->type;
    if ((missing & READ_NO_TEXT) || differ(e->text, p->text, (__u32)first)) {
      bpf_probe_read_kernel(e->text, half_bound(first), p->text);
      changed = 1;
    }
    if (second != 0) {
      struct text_rest* rest = bpf_task_storage_get(&rests, bpf_get_current_task_btf(), 0, 0);
      if (!rest) {
        e->text_flags |= WATCH_TEXT_UNREAD;
        len = 0;
      } else if (part_changed(e, p->msgp + type_bytes + TEXT_HALF, rest->text, second, 1)) {
        changed = 1;
      }
    }
    if (changed) e->text_flags |= WATCH_TEXT_CHANGED;
    e->text_len = (__u32)len;
  }
  if (ctx->ret == 0) read_depth(e, p);
  submit(e);
  mark_broken_off(p, ctx->ret);
  end_call(p);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_msgsnd")
int exit_msgsnd(struct sys_exit_ctx* ctx) { return on_exit_msgsnd(ctx, sizeof(long), WATCH_MSGSND); }
