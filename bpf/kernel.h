/* The few kernel structures the tracers read, by the names of their fields only: the loader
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

struct list_head {
  struct list_head* next;
};

struct pid_namespace;

struct upid {
  int nr;
  struct pid_namespace* ns;
};

struct pid {
  unsigned int level;
  struct upid numbers[1];
};

struct task_struct {
  int pid;
  int tgid;
  unsigned long long start_time;
  struct task_struct* group_leader;
  struct pid* thread_pid;
  struct nsproxy* nsproxy;
  const struct cred* cred;
  char comm[16];
};

typedef struct {
  unsigned int val;
} kuid_t;

struct cred {
  kuid_t uid;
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
  long long q_stime;
  long long q_rtime;
  long long q_ctime;
  unsigned long q_cbytes;
  unsigned long q_qnum;
  unsigned long q_qbytes;
  struct pid* q_lspid;
  struct pid* q_lrpid;
  struct list_head q_messages;
};

/* A message: its head, with the first of its text right behind it, and the segments that hold
 * the rest of a text longer than the head's page, each with its part right behind it. */
struct msg_msgseg {
  struct msg_msgseg* next;
};

struct msg_msg {
  struct list_head m_list;
  long m_type;
  unsigned long m_ts;
  struct msg_msgseg* next;
};

struct shmid_kernel {
  struct kern_ipc_perm shm_perm;
  unsigned long shm_segsz;
};

struct sem_array {
  struct kern_ipc_perm sem_perm;
  long long sem_ctime;
  int sem_nsems;
};

/* The caller's registers as its system call left them: where its arguments stay. */
#if defined(__TARGET_ARCH_arm64)
struct pt_regs___watch {
  unsigned long long regs[31];
  unsigned long long orig_x0; /* the first argument: regs[0] holds the result by the exit */
  int syscallno;
};
#define WATCH_RET(r) (&(r)->regs[0])
#define WATCH_ARG0(r) (&(r)->orig_x0)
#define WATCH_ARG1(r) (&(r)->regs[1])
#define WATCH_ARG2(r) (&(r)->regs[2])
#define WATCH_ARG3(r) (&(r)->regs[3])
#define WATCH_ARG4(r) (&(r)->regs[4])
#define WATCH_NR(r) (&(r)->syscallno)
#define WATCH_NR_MSGRCV 188
#else
struct pt_regs___watch {
  unsigned long di;
  unsigned long si;
  unsigned long dx;
  unsigned long r10;
  unsigned long r8;
  unsigned long ax;
  unsigned long orig_ax;
};
#define WATCH_RET(r) (&(r)->ax)
#define WATCH_ARG0(r) (&(r)->di)
#define WATCH_ARG1(r) (&(r)->si)
#define WATCH_ARG2(r) (&(r)->dx)
#define WATCH_ARG3(r) (&(r)->r10)
#define WATCH_ARG4(r) (&(r)->r8)
#define WATCH_NR(r) (&(r)->orig_ax)
#define WATCH_NR_MSGRCV 70
#endif

/* A signal's action, as the kernel holds it. */
struct sigaction___watch {
  void* sa_handler;
  unsigned long sa_flags;
};

struct k_sigaction___watch {
  struct sigaction___watch sa;
};

#pragma clang attribute pop
