// A JSON document built in a buffer of its own and written at once, a whole object a write, so
// that an event costs one call to stdio rather than one a character (a document longer than
// 64 KiB goes in pieces of that size). Every string from outside
// goes through the display routine, so the document is valid UTF-8 whatever the bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/encoding.h"

struct ShownPiece;

class JsonWriter {
 public:
  explicit JsonWriter(std::FILE* out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  // What was built and not yet written is written, so that no part is lost unseen.
  ~JsonWriter() { flush(); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member: one of ours, written as it is.
  void key(std::string_view name);

  // `bytes` as the text reads: a printable character as itself, a control as \uXXXX, a byte
  // that is no UTF-8 as U+FFFD (so a reader loses which byte it was: see base64).
  void string(std::string_view bytes);
  // `bytes` in the quoted form the text lines show (\xHH for what is not shown), as a string.
  void escaped(std::string_view bytes);
  // `bytes` as base64, every byte kept.
  void base64(std::span<const char> bytes);
  // The members "text" (of `text`) and "base64" (of `raw`), as `e` asks.
  void bytes(Encoding e, std::string_view text, std::span<const char> raw);
  void number(long long n);
  void number(unsigned long long n);
  void boolean(bool b);
  void null();
  // A string member, or null where there is none.
  void member_string(std::string_view name, const char* s);

  // A member holding a whole number of any type, or null where it is not known.
  template <class N>
  requires std::is_integral_v<N>
  void member(std::string_view name, N n) {
    key(name);
    if constexpr (std::is_signed_v<N>) {
      number(static_cast<long long>(n));
    } else {
      number(static_cast<unsigned long long>(n));
    }
  }
  template <class N>
  void member_or_null(std::string_view name, bool known, N n) {
    if (known) {
      member(name, n);
    } else {
      key(name);
      null();
    }
  }

  // Ends every object and array still open, so that what was written parses.
  void close_all();
  // How many objects and arrays are open.
  std::size_t depth() const { return open_.size(); }
  // Writes what was built, ended by a newline, in one write.
  void line();
  // Writes what was built as it stands.
  void flush();

 private:
  void value_begins();
  void begin(char bracket, char closer);
  void end();
  // Writes what was built once it is this long: an event's object is far shorter and goes in
  // one write; a segment's text of any size costs no more memory than this.
  static constexpr std::size_t kSpillBytes = 64 << 10;
  void spill();
  // `bytes` as a string, each piece of their shown form written by `write`.
  void pieces(std::string_view bytes, void (*write)(std::string&, const ShownPiece&));

  std::FILE* out_;
  std::string buf_;
  // The closing bracket of each open container, and whether it holds an element yet.
  struct Open {
    char closer;
    bool any;
  };
  std::vector<Open> open_;
  bool after_key_ = false;
};
