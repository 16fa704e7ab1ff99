// Texts the tests feed and expect; see texts.h.
#include "texts.h"

#include <random>

namespace harness {

std::string padded(std::string_view text, std::size_t size) {
  std::string s(text);
  s.resize(size, '\0');
  return s;
}

std::string desk_text(long from, std::string_view line) {
  std::string text(reinterpret_cast<const char*>(&from), sizeof from);
  return padded(text + std::string(line), 1024);
}

std::string random_input(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) {
    const unsigned r = rng() % 64;
    c = r == 0 ? '\n' : r == 1 ? '\0' : static_cast<char>(rng());
  }
  s.replace(size / 3, 2500, std::string(2500, 'L'));
  return s;
}

std::vector<std::string> line_pieces(const std::string& input, std::size_t bound, std::size_t count) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < input.size() && pieces.size() < count;) {
    std::size_t end = at;
    while (end < input.size() && end - at < bound - 1) {
      if (input[end++] == '\n') break;
    }
    pieces.push_back(input.substr(at, end - at));
    at = end;
  }
  return pieces;
}

}  // namespace harness
