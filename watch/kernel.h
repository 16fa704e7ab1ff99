/* The few kernel structures the tracer reads, by the names of their fields only: the loader
 * moves each read to where this kernel's own type information puts the field, so the build
 * needs no type dump of any host and one object runs on every kernel that has these fields. */
#pragma once

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct xarray {
  void* xa_head;
};

struct xa_node {
  unsigned char shift;
  void* slots[64];
};

struct idr {
  struct xarray idr_rt;
  unsigned int idr_base;
};

struct ipc_ids {
  int in_use;
  unsigned short seq;
  struct idr ipcs_idr;
  int last_idx;
};

struct ns_common {
  unsigned int inum;
};

struct ipc_namespace {
  struct ipc_ids ids[3];
  struct ns_common ns;
};

struct nsproxy {
  struct ipc_namespace* ipc_ns;
};

struct task_struct {
  int pid;
  int tgid;
  struct nsproxy* nsproxy;
};

struct kern_ipc_perm {
  _Bool deleted;
  int id;
  int key;
  unsigned short mode;
  unsigned long seq;
};

struct msg_queue {
  struct kern_ipc_perm q_perm;
  unsigned long q_cbytes;
  unsigned long q_qnum;
  unsigned long q_qbytes;
};

struct shmid_kernel {
  struct kern_ipc_perm shm_perm;
  unsigned long shm_segsz;
};

#pragma clang attribute pop
