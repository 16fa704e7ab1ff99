/* Finding a System V object of the caller's namespace by its kind and id, inside the kernel,
 * as its own lookup does, and the object that holds a found permission block. For the
 * kernel-side programs only. */
#pragma once

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "bpf/kernel.h"
#include "common/kinds.h"

/* `field` (a member, or a path of members within it) of the kernel's object of `type` at
 * `addr`. Where the kernel has the kfunc bpf_rdonly_cast, the object is seen as a `type` read by
 * plain loads, which the kernel guards as it guards a helper's read but without a helper call's
 * cost: the loader turns the cast into a move. A kernel before it (6.1) has no such kfunc, and
 * its verifier refuses a program that calls one, so the same source is built a second time with
 * IPCTALK_PROBE_READS, where each such read is a CO-RE probe read. Every read of that kind goes
 * through here, so the two builds read the same fields. */
#ifdef IPCTALK_PROBE_READS
/* `addr` is reckoned first: inside the read, each member it names would be relocated too. */
#define kernel_read(type, addr, field)     \
  ({                                       \
    type* kernel_read_at_ = (type*)(addr); \
    BPF_CORE_READ(kernel_read_at_, field); \
  })
#else
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym;
#define kernel_read(type, addr, field) \
  (((type*)bpf_rdonly_cast((const void*)(addr), bpf_core_type_id_kernel(type)))->field)
#endif

/* The `type` whose `member` stands at `ptr`, by where this kernel puts the member: no layout
 * of ours is assumed, not even that it comes first. */
#define kernel_container_of(ptr, type, member) \
  ((type*)((unsigned long)(ptr)-bpf_core_field_offset(type, member)))

/* Each kind's object around the permission block the lookup finds. */
#define msg_queue_of(perm) kernel_container_of(perm, struct msg_queue, q_perm)
#define segment_of(perm) kernel_container_of(perm, struct shmid_kernel, shm_perm)
#define semaphores_of(perm) kernel_container_of(perm, struct sem_array, sem_perm)

/* Read by the kernel's own type information, as plain loads: this is the first test of every
 * call traced, where a helper call for each pointer would cost every other namespace's calls. */
static __always_inline struct ipc_namespace* current_ipc_ns(void) {
  struct task_struct* task = bpf_get_current_task_btf();
  return task->nsproxy->ipc_ns;
}

static __always_inline __u32 ns_inum(struct ipc_namespace* ns) { return ns->ns.inum; }

/* The object of `id` in the id table `ids`, walked as the kernel's id lookup walks it; NULL if
 * none has that id. The id's index is its low 15 bits, or 24 on a kernel booted to allow more:
 * the object found must carry the id itself. */
static __always_inline struct kern_ipc_perm* find_in(struct ipc_ids* ids, int id, unsigned long mask) {
  void* entry = kernel_read(struct ipc_ids, ids, ipcs_idr.idr_rt.xa_head);
  unsigned int base = kernel_read(struct ipc_ids, ids, ipcs_idr.idr_base);
  unsigned long index = ((unsigned long)id & mask) - base;
  int top = 1;
#pragma unroll
  for (int level = 0; level < 5; level++) {
    unsigned long e = (unsigned long)entry;
    if ((e & 3) != 2) break;
    if (e <= 4096) return NULL; /* an entry of the tree's own, never an object */
    unsigned long node = e - 2;
    unsigned char shift = kernel_read(struct xa_node, node, shift);
    if (top && shift < 64 && (index >> shift) > 63) return NULL;
    top = 0;
    unsigned long slot = (index >> (shift & 63)) & 63;
    /* The slot is read as the first slot of a node seen that many slots further on: a plain
     * load at an offset the verifier knows, where an index would be one it cannot bound. */
    entry = kernel_read(struct xa_node, node + slot * sizeof(void*), slots[0]);
  }
  if (((unsigned long)entry & 3) != 0) return NULL;
  if (top && index != 0) return NULL; /* a lone entry at the head stands for index 0 only */
  if (!entry || kernel_read(struct kern_ipc_perm, entry, id) != id) return NULL;
  return entry;
}

/* The id table of a kind, where the kernel keeps semaphore sets first, then queues, then
 * segments. The index is written out: the loader moves a field's offset to this kernel's, but
 * an index computed at run time would step by our own, smaller size of the table's type. */
static __always_inline struct ipc_ids* ids_of(struct ipc_namespace* ns, enum ipc_kind kind) {
  if (kind == IPC_KIND_SEGMENT) return &ns->ids[2];
  if (kind == IPC_KIND_SEMAPHORES) return &ns->ids[0];
  return &ns->ids[1];
}

/* The permission block of the object of `kind` and `id` in `ns`; NULL if there is none. */
static __always_inline struct kern_ipc_perm* find_object(struct ipc_namespace* ns, enum ipc_kind kind,
                                                         int id) {
  if (id < 0) return NULL;
  struct ipc_ids* ids = ids_of(ns, kind);
  struct kern_ipc_perm* perm = find_in(ids, id, 0x7fff);
  return perm ? perm : find_in(ids, id, 0xffffff);
}

/* The same lookup, as the object that holds the block. */
static __always_inline struct msg_queue* find_queue(struct ipc_namespace* ns, int id) {
  struct kern_ipc_perm* perm = find_object(ns, IPC_KIND_QUEUE, id);
  return perm ? msg_queue_of(perm) : NULL;
}

static __always_inline struct shmid_kernel* find_segment(struct ipc_namespace* ns, int id) {
  struct kern_ipc_perm* perm = find_object(ns, IPC_KIND_SEGMENT, id);
  return perm ? segment_of(perm) : NULL;
}

static __always_inline struct sem_array* find_semaphores(struct ipc_namespace* ns, int id) {
  struct kern_ipc_perm* perm = find_object(ns, IPC_KIND_SEMAPHORES, id);
  return perm ? semaphores_of(perm) : NULL;
}
