// Texts the tests feed the programs and expect back: padded records, random input and the
// pieces a bounded line read cuts from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Text with NULs padded to `size` bytes.
std::string padded(std::string_view text, std::size_t size);
// The 1024 text bytes of a desk message as they travel: the sender's pid, then the line and NULs.
std::string desk_text(long from, std::string_view line);

// `size` random bytes from `seed`, with many newlines and NULs and a run of 2500 'L' a third of
// the way in, far longer than any line bound.
std::string random_input(std::size_t size, unsigned seed);
// The pieces, at most `count`, that a bounded line read of `bound` cuts from `input`: at most
// bound - 1 bytes each, ending after a newline.
std::vector<std::string> line_pieces(const std::string& input, std::size_t bound,
                                     std::size_t count = std::string::npos);

}  // namespace harness
