/* shmat and shmdt: the segment attached, and the first bytes of the one detached. For
 * ipc_watch.bpf.c only, included after watch/calls.bpf.h. */
#pragma once

static __always_inline int on_enter_shmat(struct sys_enter_ctx* ctx) {
  if (!id_followed((int)ctx->args[0])) return 0;
  struct pending* p = begin(WATCH_SHMAT, (int)ctx->args[0], IPC_KIND_SEGMENT);
  if (!p) return 0;
  p->flags = (__s32)ctx->args[2];
  struct shmid_kernel* segment = find_segment(current_ipc_ns(), p->qid);
  if (segment) p->size = BPF_CORE_READ(segment, shm_segsz);
  return 0;
}

SEC("tracepoint/syscalls/sys_enter_shmat")
int enter_shmat(struct sys_enter_ctx* ctx) { return on_enter_shmat(ctx); }

SEC("tracepoint/syscalls/sys_exit_shmat")
int exit_shmat(struct sys_exit_ctx* ctx) {
  struct pending* p = NULL;
  struct watch_event* e = finish(&p, ctx->ret, 0);
  if (!e) return 0;
  e->addr = (__u64)ctx->ret;
  submit(e);
  end_call(p);
  return 0;
}

/* A detach names only an address: the segment is the one the process attached there, which
 * ipc_watch remembers from the attach it saw. The first bytes are read at entry, while they are
 * still mapped, and only when asked for. */
#define DETACH_BYTES 256
struct detach_bytes {
  __u32 len;
  char text[DETACH_BYTES];
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u32);
  __type(value, struct detach_bytes);
} detaching SEC(".maps");

const volatile __u32 want_detach_bytes = 0;

static __always_inline int on_enter_shmdt(struct sys_enter_ctx* ctx) {
  struct pending* p = begin(WATCH_SHMDT, -1, -1);
  if (!p) return 0;
  p->msgp = ctx->args[0];
  if (!want_detach_bytes) return 0;
  __u32 tid = (__u32)bpf_get_current_pid_tgid();
  struct detach_bytes zeroed = {};
  if (bpf_map_update_elem(&detaching, &tid, &zeroed, BPF_ANY) != 0) return 0;
  struct detach_bytes* d = bpf_map_lookup_elem(&detaching, &tid);
  if (d && bpf_probe_read_user(d->text, sizeof d->text, (const void*)p->msgp) == 0) d->len = sizeof d->text;
  return 0;
}

SEC("tracepoint/syscalls/sys_enter_shmdt")
int enter_shmdt(struct sys_enter_ctx* ctx) { return on_enter_shmdt(ctx); }

static __always_inline int on_exit_shmdt(struct sys_exit_ctx* ctx) {
  struct pending* p = NULL;
  struct watch_event* e = finish(&p, ctx->ret, 0);
  if (!e) return 0;
  e->addr = p->msgp;
  __u32 tid = e->tid;
  struct detach_bytes* d = bpf_map_lookup_elem(&detaching, &tid);
  if (d) {
    __builtin_memcpy(e->text, d->text, sizeof d->text);
    e->text_len = d->len;
    bpf_map_delete_elem(&detaching, &tid);
  }
  submit(e);
  end_call(p);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_shmdt")
int exit_shmdt(struct sys_exit_ctx* ctx) { return on_exit_shmdt(ctx); }
