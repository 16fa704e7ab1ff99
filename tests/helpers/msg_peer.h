// The messages of the watch tests' exchange, made alike by the peer that sends them and the test
// that checks what ipc_watch showed of them.
#pragma once

#include <cstddef>
#include <string>

// Message `i` of the exchange seeded `seed`: its type (1 to 5) and text (1 to 200 bytes, with
// control bytes, NULs and bytes that are no UTF-8 among them, and its number, so no two are
// alike).
inline long exchange_type(std::size_t i) { return 1 + static_cast<long>(i % 5); }
inline std::string exchange_text(std::size_t i, unsigned seed) {
  std::string t = "#" + std::to_string(i) + ":";
  const std::size_t size = 1 + (i * 37 + seed) % 200;
  unsigned x = static_cast<unsigned>(i) * 2654435761u + seed;
  while (t.size() < size) {
    x = x * 1103515245u + 12345u;
    t += static_cast<char>((x >> 16) & 0xff);
  }
  return t;
}
