// A JSON document written as it goes, so that a large text costs no copy. Every string from
// outside goes through the display routine, so the document is valid UTF-8 whatever the bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

class JsonWriter {
 public:
  explicit JsonWriter(std::FILE* out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member: one of ours, written as it is.
  void key(std::string_view name);

  // `bytes` as the text reads: a printable character as itself, a control as \uXXXX, a byte
  // that is no UTF-8 as U+FFFD (so a reader loses which byte it was: see escaped and base64).
  void string(std::string_view bytes);
  // `bytes` in the quoted form the text lines show (\xHH for what is not shown), as a string.
  void escaped(std::string_view bytes);
  // `bytes` as base64, every byte kept.
  void base64(std::span<const char> bytes);
  void number(long long n);
  void number(unsigned long long n);
  void boolean(bool b);
  void null();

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

 private:
  void value_begins();
  void begin(char bracket, char closer);
  void end();

  std::FILE* out_;
  // The closing bracket of each open container, and whether it holds an element yet.
  struct Open {
    char closer;
    bool any;
  };
  std::vector<Open> open_;
  bool after_key_ = false;
};
