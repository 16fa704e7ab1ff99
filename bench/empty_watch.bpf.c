/* Programs that do nothing, on the tracepoints ipc_watch's tracer takes for the queues: what
 * the kernel charges for running any program there, the floor a watch's own tests stand on
 * (scripts/bench-watch). */
#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "Dual MIT/GPL";

#define EMPTY(name, event) \
  SEC(event)               \
  int name(void* ctx) {    \
    (void)ctx;             \
    return 0;              \
  }

EMPTY(enter_msgsnd, "tracepoint/syscalls/sys_enter_msgsnd")
EMPTY(exit_msgsnd, "tracepoint/syscalls/sys_exit_msgsnd")
EMPTY(enter_msgrcv, "tracepoint/syscalls/sys_enter_msgrcv")
EMPTY(exit_msgrcv, "tracepoint/syscalls/sys_exit_msgrcv")
EMPTY(enter_msgget, "tracepoint/syscalls/sys_enter_msgget")
EMPTY(exit_msgget, "tracepoint/syscalls/sys_exit_msgget")
EMPTY(enter_msgctl, "tracepoint/syscalls/sys_enter_msgctl")
EMPTY(exit_msgctl, "tracepoint/syscalls/sys_exit_msgctl")
EMPTY(on_waking, "tp_btf/sched_waking")
/* Where ipc_watch --32-bit takes the 32-bit entry's calls: every call of the machine. */
EMPTY(every_enter, "tp_btf/sys_enter")
EMPTY(every_exit, "tp_btf/sys_exit")
