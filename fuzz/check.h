// What the fuzz targets check of shown text: that a terminal acts on none of it, and that its
// quoted form decodes back to the bytes it shows. Written apart from the display routine, so
// that a fault there is not repeated here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Ends the run with `what` on standard error: libFuzzer keeps the input that did it.
[[noreturn]] inline void fail(const char* what, std::string_view shown = {}) {
  std::fprintf(stderr, "property broken: %s\n", what);
  if (!shown.empty()) {
    std::fputs("in: ", stderr);
    for (const char c : shown.substr(0, 400)) std::fprintf(stderr, "%02x ", static_cast<unsigned char>(c));
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void require(bool ok, const char* what, std::string_view shown = {}) {
  if (!ok) fail(what, shown);
}

// What `write` puts on a stream it is handed, as a string.
template <class Write>
std::string written(Write&& write) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  require(out != nullptr, "open_memstream");
  write(out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

// The code points of `text` if it is valid UTF-8 (no overlong form, surrogate or value past
// U+10FFFF), else nothing.
inline std::optional<std::vector<unsigned>> code_points(std::string_view text) {
  std::vector<unsigned> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned c = b(i);
    std::size_t len = 1;
    unsigned cp = c;
    unsigned least = 0;
    if (c >= 0x80) {
      if ((c & 0xe0) == 0xc0) {
        len = 2, cp = c & 0x1f, least = 0x80;
      } else if ((c & 0xf0) == 0xe0) {
        len = 3, cp = c & 0x0f, least = 0x800;
      } else if ((c & 0xf8) == 0xf0) {
        len = 4, cp = c & 0x07, least = 0x10000;
      } else {
        return std::nullopt;
      }
      if (i + len > text.size()) return std::nullopt;
      for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return std::nullopt;
        cp = cp << 6 | (b(i + k) & 0x3f);
      }
      if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Whether a terminal acts on the code point: C0 and C1 controls, DEL, Unicode's bidirectional
// controls, which reorder what stands around them on screen, and its line and paragraph
// separators.
inline bool acts_on_terminal(unsigned cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
         cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 ||
         cp == 0x2029;
}

// Fails unless `shown` is valid UTF-8 of which a terminal acts on nothing, but for the code
// points in `kept` (newline and tab, in line mode).
inline void require_safe(std::string_view shown, std::u32string_view kept, const char* what) {
  const auto points = code_points(shown);
  require(points.has_value(), what, shown);
  for (const unsigned cp : *points) {
    if (acts_on_terminal(cp) && kept.find(static_cast<char32_t>(cp)) == std::u32string_view::npos)
      fail(what, shown);
  }
}

// The bytes the quoted form `shown` stands for: \n \t \r \0 \" \\ and \xHH (lower-case hex)
// escapes, every other byte itself; nothing where it is no quoted form (a lone backslash or
// quote, an unknown escape).
inline std::optional<std::string> unquote(std::string_view shown) {
  std::string out;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == shown.size()) return std::nullopt;
    switch (shown[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        if (i + 2 >= shown.size()) return std::nullopt;
        const int hi = hex(shown[i + 1]);
        const int lo = hex(shown[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace fuzz

namespace fuzz {

// What a JSON reader should get from the writer's `string` of the bytes whose quoted form is
// `shown`: each shown character itself, each escaped byte below 0x80 itself, and U+FFFD for each
// byte that is no UTF-8.
inline std::string as_read(std::string_view shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
      continue;
    }
    const char e = shown[++i];
    if (e != 'x') {
      out += *unquote(shown.substr(i - 1, 2));
      continue;
    }
    const auto byte = unquote(shown.substr(i - 1, 4));
    i += 2;
    if (static_cast<unsigned char>((*byte)[0]) < 0x80) {
      out += *byte;
    } else {
      out += "\xef\xbf\xbd";
    }
  }
  return out;
}

}  // namespace fuzz
