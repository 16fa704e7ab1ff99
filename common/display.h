// Shows bytes that come from outside (a queue, the segment, a key file's name) so that a
// terminal acts on none of them: printable ASCII and valid UTF-8 characters as themselves,
// every other byte escaped in a visible form.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// One piece of shown text: what a run of input bytes becomes.
struct ShownPiece {
  std::size_t consumed;  // input bytes it stands for
  std::size_t length;    // bytes of `text` (columns on a terminal: a character is one)
  char text[8];
};

// How a piece is escaped: kLines keeps newline and tab as themselves (a program's own output on
// a terminal); kQuoted escapes them, and also '"' and '\', for a text shown between quotes.
enum class Escape { kLines, kQuoted };

// The first piece of the non-empty `bytes`: a valid UTF-8 character that is printable (not a
// C0 or C1 control, not DEL, not a bidirectional control nor a line or paragraph separator) is
// itself; any other byte is \xHH (\n, \t, \r, \0 by name when quoted).
ShownPiece shown_piece(std::span<const char> bytes, Escape escape);

// The one loop that turns outside bytes into what is shown: calls `f` with each piece of
// `bytes` in turn while it returns true; returns whether every piece was taken. A run of
// printable ASCII that needs no escape is made into pieces here without the routine's judging
// each, since events come hundreds of thousands a second; each byte is still read once.
template <class F>
bool for_each_shown(std::span<const char> bytes, Escape escape, F f) {
  for (std::size_t at = 0; at < bytes.size();) {
    const char c = static_cast<const volatile char&>(bytes[at]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      if (!f(ShownPiece{1, 1, {c}})) return false;
      ++at;
      continue;
    }
    const ShownPiece p = shown_piece(bytes.subspan(at), escape);
    if (!f(p)) return false;
    at += p.consumed;
  }
  return true;
}

// Appends `bytes` in their quoted form to `out`, between double quotes. Inline, so that a
// program that never builds a std::string needs no C++ runtime for it.
inline void append_quoted(std::string& out, std::string_view bytes) {
  out += '"';
  for_each_shown(bytes, Escape::kQuoted, [&out](const ShownPiece& p) {
    out.append(p.text, p.length);
    return true;
  });
  out += '"';
}

// Writes `bytes` to `out` piece by piece; returns false if a write failed.
bool put_shown(std::FILE* out, std::span<const char> bytes, Escape escape);

// Writes the shown form of the NUL-terminated `text` (quoted escapes) into `out`, as much as
// fits, NUL-terminated; returns `out`. For names from outside in a diagnostic.
const char* shown_name(std::span<char> out, const char* text);
