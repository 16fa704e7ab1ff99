/* What a system call's tracepoint hands its program: the call's number and its six arguments
 * at the entry, its result at the exit. For the kernel-side programs only. */
#pragma once

#include <linux/types.h>

struct sys_enter_ctx {
  __u64 common;
  __s32 nr;
  __s32 pad;
  __u64 args[6];
};

struct sys_exit_ctx {
  __u64 common;
  __s32 nr;
  __s32 pad;
  __s64 ret;
};

/* The tracepoints' own layout, which every kernel since the syscall tracepoints came keeps. */
_Static_assert(__builtin_offsetof(struct sys_enter_ctx, args) == 16, "the arguments follow the number");
_Static_assert(__builtin_offsetof(struct sys_exit_ctx, ret) == 16, "the result follows the number");
