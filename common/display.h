// Shows bytes that come from outside (a queue, the segment, a key file's name) so that a
// terminal acts on none of them: printable ASCII and valid UTF-8 characters as themselves,
// every other byte escaped in a visible form.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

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

// Writes `bytes` to `out` piece by piece; returns false if a write failed.
bool put_shown(std::FILE* out, std::span<const char> bytes, Escape escape);

// Writes the shown form of the NUL-terminated `text` (quoted escapes) into `out`, as much as
// fits, NUL-terminated; returns `out`. For names from outside in a diagnostic.
const char* shown_name(std::span<char> out, const char* text);
