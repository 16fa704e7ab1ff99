// Where ipc_watch's records come from: the tracer, where tracing is allowed, else the sampler;
// each reads into a Watcher and says on standard error what a user must know of it.
#pragma once

#include <memory>
#include <string>

#include "watch/options.h"
#include "watch/watcher.h"

class Source {
 public:
  virtual ~Source() = default;

  // Whether what stands on the queues at the start is copied (once the source looks).
  virtual bool copies_standing() const = 0;
  // Copies it to `w`. False if a queue could not be read (errno set).
  virtual bool copy_standing(Watcher* w) = 0;
  // What must be taken in before the watch says it is watching; false after a line saying why.
  virtual bool begin(Watcher* w) = 0;
  // How it watches, for the line that says so: "traced", "sampled every 10 ms".
  virtual std::string how() const = 0;
  // How long one read may wait.
  virtual int pause_ms() const = 0;
  // Waits up to `wait_ms` and hands what came to `w`. False if reading failed (errno set).
  virtual bool read(int wait_ms, Watcher* w) = 0;
  // No record comes any more: what is left is handed to `w`. False if reading failed (errno set).
  virtual bool drain(Watcher* w) = 0;
  // Records that were made and could not be kept, so far.
  virtual unsigned long long lost() const = 0;
  // Lets go of what it holds in the kernel.
  virtual void stop() = 0;
  // What the end of the watch says of the source, on standard error.
  virtual void say_end(const Options& o) const = 0;
};

// The tracer where tracing is allowed, for the IPC namespace of inode `ns` (`own` is this
// process's), else the sampler, saying so; nullptr after a line saying why neither will do.
std::unique_ptr<Source> open_source(const Options& o, unsigned ns, unsigned own);
