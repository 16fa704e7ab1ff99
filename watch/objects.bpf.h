/* Finding an IPC object of the caller's namespace by its id, inside the kernel, as its own
 * lookup does. For the kernel sides of ipc_watch and of ipc_peek's one-pass reader only. */
#pragma once

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "watch/kernel.h"

#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

/* The kernel's object at `addr` seen as a `type` it may read by plain loads, which the kernel
 * guards as it guards a helper's read but without a helper call's cost. The cast itself costs
 * nothing: the loader turns it into a move. */
extern void* bpf_rdonly_cast(const void* obj, __u32 btf_id) __ksym;
#define kernel_view(type, addr) ((type*)bpf_rdonly_cast((const void*)(addr), bpf_core_type_id_kernel(type)))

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
  struct ipc_ids* table = kernel_view(struct ipc_ids, ids);
  void* entry = table->ipcs_idr.idr_rt.xa_head;
  unsigned int base = table->ipcs_idr.idr_base;
  unsigned long index = ((unsigned long)id & mask) - base;
  int top = 1;
#pragma unroll
  for (int level = 0; level < 5; level++) {
    unsigned long e = (unsigned long)entry;
    if ((e & 3) != 2) break;
    if (e <= 4096) return NULL; /* an entry of the tree's own, never an object */
    struct xa_node* node = (struct xa_node*)(e - 2);
    unsigned char shift = 0;
    bpf_core_read(&shift, sizeof shift, &node->shift);
    if (top && shift < 64 && (index >> shift) > 63) return NULL;
    top = 0;
    unsigned long slot = (index >> (shift & 63)) & 63;
    entry = NULL;
    bpf_core_read(&entry, sizeof entry, &node->slots[slot]);
  }
  if (((unsigned long)entry & 3) != 0) return NULL;
  if (top && index != 0) return NULL; /* a lone entry at the head stands for index 0 only */
  if (!entry || kernel_view(struct kern_ipc_perm, entry)->id != id) return NULL;
  return entry;
}

/* The table of queues or of segments. The index is written out: the loader moves a field's
 * offset to this kernel's, but an index computed at run time would step by our own, smaller
 * size of the table's type. */
static __always_inline struct ipc_ids* table(struct ipc_namespace* ns, int which) {
  return which == IPC_SHM_IDS ? &ns->ids[IPC_SHM_IDS] : &ns->ids[IPC_MSG_IDS];
}

static __always_inline struct kern_ipc_perm* find_object(struct ipc_namespace* ns, int which, int id) {
  if (id < 0) return NULL;
  struct ipc_ids* ids = table(ns, which);
  struct kern_ipc_perm* perm = find_in(ids, id, 0x7fff);
  return perm ? perm : find_in(ids, id, 0xffffff);
}
