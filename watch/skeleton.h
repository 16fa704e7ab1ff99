// The tracer's generated skeleton behind a few calls, so that bpftool's code is compiled as
// the C it is, in a unit of its own.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct ipc_watch_bpf;
struct bpf_map;

struct skeleton_setup {
  unsigned ns;  // the IPC namespace followed, by inode; 0 for all
  int id;       // the one queue or segment followed, by id; -1 for every one
  int key;      // or by key; 0 for every one
  // The process whose calls are left out, as the PID namespace of device and inode `pidns_dev`
  // and `pidns_ino` knows it.
  unsigned self;
  unsigned long long pidns_dev;
  unsigned long long pidns_ino;
  int self_may_call;    // its own calls may be of the namespace followed
  int kind;             // of the objects whose calls are followed: ObjectKind's number (common/objects.h)
  int detach_bytes;     // read a segment's first bytes at each detach
  int compat;           // follow the calls of the 32-bit entry too, where there is one
  unsigned ring_bytes;  // the ring buffer's size; 0 for the tracer's own
};

// The tracer opened, set up, loaded and attached; NULL on failure, with the step that failed
// in `*step` and errno set.
struct ipc_watch_bpf* skeleton_start(const struct skeleton_setup* setup, const char** step);
int skeleton_events_fd(const struct ipc_watch_bpf* s);
struct bpf_map* skeleton_lost_map(const struct ipc_watch_bpf* s);
// Detaches every tracepoint; the maps stay, for what is left in them to be read.
void skeleton_detach(struct ipc_watch_bpf* s);
void skeleton_destroy(struct ipc_watch_bpf* s);

#ifdef __cplusplus
}
#endif
