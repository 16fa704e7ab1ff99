// Fuzz target: the display routine in both of its modes, and its bounded form for names.
// Whatever the bytes, nothing a terminal acts on comes out (but the newline and tab that line
// mode keeps), and the quoted form decodes back to the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/display.h"
#include "fuzz/check.h"

namespace {

std::string shown(std::string_view bytes, Escape escape) {
  return fuzz::written([&](std::FILE* out) {
    fuzz::require(put_shown(out, std::span(bytes.data(), bytes.size()), escape), "put_shown failed");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string quoted = shown(bytes, Escape::kQuoted);
  fuzz::require_safe(quoted, U"", "the quoted form holds what a terminal acts on");
  const auto back = fuzz::unquote(quoted);
  fuzz::require(back.has_value(), "the quoted form does not decode", quoted);
  fuzz::require(*back == bytes, "the quoted form decodes to other bytes", quoted);

  const std::string lines = shown(bytes, Escape::kLines);
  fuzz::require_safe(lines, U"\n\t", "line mode lets through what a terminal acts on");
  for (const char kept : {'\n', '\t'}) {
    fuzz::require(
        std::count(lines.begin(), lines.end(), kept) == std::count(bytes.begin(), bytes.end(), kept),
        "line mode does not keep each newline and tab as itself", lines);
  }

  // A name is shown into a buffer of any size: whole pieces of the quoted form, and its NUL.
  const std::string name(bytes.substr(0, bytes.find('\0')));
  const std::size_t room = size == 0 ? 1 : 1 + data[0] % 64;
  char out[64];
  shown_name(std::span(out, room), name.c_str());
  const std::string_view got(out, std::char_traits<char>::length(out));
  fuzz::require(got.size() < room, "shown_name wrote past its buffer", got);
  const std::string whole = shown(name, Escape::kQuoted);
  fuzz::require(whole.starts_with(got), "shown_name is no prefix of the quoted form", got);
  const auto part = fuzz::unquote(got);
  fuzz::require(part.has_value() && name.starts_with(*part), "shown_name cut a piece in two", got);
  return 0;
}
