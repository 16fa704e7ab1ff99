// What a tool that loads a kernel-side program (ipc_watch's tracer, ipc_peek's reader) must
// know before it tries, and says when it failed: why it may not trace here, and libbpf's cause.
#pragma once

#include <string>

// Why this process may not trace here, in words for a user, or "" where nothing stands against
// it that can be seen before trying: a user namespace, missing capabilities, no type
// information of the kernel, no tracefs, or no syscall tracepoint `event` (sys_enter_msgsnd).
std::string why_tracing_is_not_allowed(const char* event = "sys_enter_msgsnd");

// From now on (-v), every message of libbpf, and the verifier's whole log of each program it
// loads, goes to standard error as well, each line after the program's name.
void say_libbpf_messages();

// From now on, libbpf's messages are kept, not printed (but as say_libbpf_messages asks): the
// first warning, its error numbers in words and shown safely, is libbpf_cause() ("" while there
// is none).
void keep_libbpf_cause();
const char* libbpf_cause();

// What a failed `step` of loading or attaching says: the step, errno's words, and libbpf's cause
// where it gave one.
std::string failed_step(const char* step);

// This process's PID namespace as the kernel names it to a tracer: the device (in the kernel's
// own encoding) and inode of /proc/self/ns/pid. False, with errno, where it cannot be read.
bool own_pid_namespace(unsigned long long* dev, unsigned long long* ino);
