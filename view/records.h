// The records that travel on our queues, decoded from the bytes a receive delivered: whom a
// message is for, who sent it, and its text up to the first NUL.
#pragma once

#include <cstddef>
#include <string_view>

#include "view/target.h"

struct Decoded {
  const char* to = nullptr;  // whom the type addresses; nullptr for a queue not ours
  bool has_sender = false;
  long from = 0;  // the sender's pid a desk record carries
  std::string_view text;
  std::size_t stray = 0;  // bytes behind the text's NUL that are not NUL
};

// `bytes` are a stranger's: any size, any byte. The text is a view into them.
Decoded decode(Kind kind, long type, std::string_view bytes);
