/* The kinds of System V object the tools look at, one number each, the same in the kernel-side
 * programs and in the programs that load them: a kind asked for on the command line reaches
 * the kernel as this number. C, for clang's BPF build and for the C++ side alike. */
#pragma once

enum ipc_kind {
  IPC_KIND_QUEUE = 0,
  IPC_KIND_SEGMENT = 1,
  IPC_KIND_SEMAPHORES = 2,
};

#define IPC_KINDS 3
