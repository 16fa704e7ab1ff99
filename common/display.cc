// Safe display of outside bytes; see display.h.
#include "common/display.h"

#include <cstring>

namespace {

// Unicode's Bidi_Control characters (its PropList) reorder what stands around them on screen,
// marks and embeddings alike, so that a text could show other than it reads; its line and
// paragraph separators (Zl, Zp) break a line where a terminal or a log reader may. Other format
// characters, such as a zero width space, show as themselves: they move nothing.
bool reorders_or_breaks(unsigned cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

// The length of the UTF-8 sequence at the start of `b` if it is valid and printable, else 0.
std::size_t printable_utf8(std::span<const char> b) {
  const auto byte = [&b](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const unsigned char c = byte(0);
  std::size_t len = 0;
  unsigned cp = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1fu;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0fu;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (b.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    cp = (cp << 6) | (byte(i) & 0x3fu);
  }
  // Overlong forms, surrogates and values past Unicode are not characters; C1 controls act on
  // terminals as ESC does.
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
  if (cp >= 0x80 && cp <= 0x9f) return 0;
  if (reorders_or_breaks(cp)) return 0;
  return len;
}

}  // namespace

ShownPiece shown_piece(std::span<const char> live, Escape escape) {
  // The bytes may be shared memory that another process rewrites meanwhile: each is read once,
  // into a copy of our own, and what is judged is what is shown.
  char copy[4];
  const std::size_t have = live.size() < sizeof copy ? live.size() : sizeof copy;
  for (std::size_t i = 0; i < have; ++i) copy[i] = static_cast<const volatile char&>(live[i]);
  const std::span<const char> bytes(copy, have);
  ShownPiece p{1, 1, {}};
  const unsigned char c = static_cast<unsigned char>(bytes[0]);
  const bool quoted = escape == Escape::kQuoted;
  const char* named = nullptr;
  if (c == '\n') named = quoted ? "\\n" : "\n";
  if (c == '\t') named = quoted ? "\\t" : "\t";
  if (quoted && c == '\r') named = "\\r";
  if (quoted && c == '\0') named = "\\0";
  if (quoted && c == '"') named = "\\\"";
  if (quoted && c == '\\') named = "\\\\";
  if (named != nullptr) {
    p.length = std::strlen(named);
    std::memcpy(p.text, named, p.length);
    return p;
  }
  if (c >= 0x20 && c < 0x7f) {
    p.text[0] = static_cast<char>(c);
    return p;
  }
  if (const std::size_t len = printable_utf8(bytes); len > 0) {
    p.consumed = len;
    p.length = len;
    std::memcpy(p.text, bytes.data(), len);
    return p;
  }
  static const char kHex[] = "0123456789abcdef";
  p.length = 4;
  std::memcpy(p.text, "\\x", 2);
  p.text[2] = kHex[c >> 4];
  p.text[3] = kHex[c & 0x0f];
  return p;
}

bool put_shown(std::FILE* out, std::span<const char> bytes, Escape escape) {
  return for_each_shown(bytes, escape, [out](const ShownPiece& p) {
    return std::fwrite(p.text, 1, p.length, out) == p.length;
  });
}

const char* shown_name(std::span<char> out, const char* text) {
  std::size_t used = 0;
  for_each_shown(std::span<const char>(text, std::strlen(text)), Escape::kQuoted, [&](const ShownPiece& p) {
    if (used + p.length + 1 > out.size()) return false;
    std::memcpy(out.data() + used, p.text, p.length);
    used += p.length;
    return true;
  });
  out[used] = '\0';
  return out.data();
}
