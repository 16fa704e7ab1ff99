/* ipc_watch's tracer with one program more, which every verifier refuses: it reads through a
 * number it never checked, as a pointer. ipc_watch built with it (bin/refused/ipc_watch) fails
 * to load, as on a kernel whose verifier refuses the tracer, for the test of what it then says. */
#include "watch/ipc_watch.bpf.c"

SEC("tracepoint/syscalls/sys_enter_msgget")
int refused(struct sys_enter_ctx* ctx) { return *(volatile int*)(long)ctx->args[0]; }
