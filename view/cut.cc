// Quoting and cutting texts to a width; see cut.h.
#include "view/cut.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "common/display.h"

std::string plural(unsigned long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// COLUMNS is taken only up to the widest a terminal can say it is, so that no setting makes a
// line of the whole segment.
std::size_t terminal_width() {
  constexpr long kWidest = 65535;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const long n = columns != nullptr ? std::atol(columns) : 0;
  return n > 0 ? static_cast<std::size_t>(n < kWidest ? n : kWidest) : 80;
}

std::string quoted(std::string_view bytes, std::size_t room) {
  const std::string cut = "...\" (" + plural(bytes.size(), "byte", "bytes") + ")";
  std::string shown = "\"";
  std::size_t columns = 1;
  // Where each piece ends, in bytes of `shown` and in columns, for cutting back.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  std::size_t at = 0;
  for_each_shown(bytes, Escape::kQuoted, [&](const ShownPiece& p) {
    if (columns + 1 > room) return false;
    shown.append(p.text, p.length);
    columns += p.consumed == p.length && p.length > 1 ? 1 : p.length;  // a character is one column
    ends.emplace_back(shown.size(), columns);
    at += p.consumed;
    return true;
  });
  if (at == bytes.size() && columns + 1 <= room) return shown + "\"";
  std::size_t keep = 1;
  for (const auto& [end, cols] : ends) {
    if (cols + cut.size() > room) break;
    keep = end;
  }
  shown.resize(keep);
  return shown + cut;
}
