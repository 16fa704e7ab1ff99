// A kernel-side program's ring buffer, opened and emptied; see ring.h.
#include "bpf/ring.h"

#include <cerrno>
#include <cstring>

ring_buffer* open_ring(int map_fd, ring_buffer_sample_fn on_record, void* context, const char* whose,
                       std::string* why) {
  ring_buffer* ring = ring_buffer__new(map_fd, on_record, context, nullptr);
  if (ring == nullptr) *why = std::string("opening ") + whose + " ring buffer: " + std::strerror(errno);
  return ring;
}

bool consume_ring(ring_buffer* ring) {
  const int consumed = ring_buffer__consume(ring);
  if (consumed < 0 && consumed != -EINTR) {
    errno = -consumed;
    return false;
  }
  return true;
}
