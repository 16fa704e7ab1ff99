// The strict number reader; see number.h.
#include "common/number.h"

#include <climits>
#include <cstdio>

namespace {

// The value of the digit `c` in `base`, or `base` where it is none.
unsigned digit(char c, unsigned base) {
  unsigned d = base;
  if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
  if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a') + 10;
  if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A') + 10;
  return d < base ? d : base;
}

// The blanks strtol skips, written out: a call of isspace costs every start-up a symbol to bind.
constexpr bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool parse_whole(std::string_view text, unsigned long long most, unsigned long long* value, unsigned base) {
  if (text.empty() || (base != 10 && base != 16)) return false;
  unsigned long long v = 0;
  for (const char c : text) {
    const unsigned d = digit(c, base);
    // v * base + d <= most, asked without computing what could overflow.
    if (d == base || d > most || v > (most - d) / base) return false;
    v = v * base + d;
  }
  *value = v;
  return true;
}

bool parse_int(std::string_view text, int* value) {
  std::size_t at = 0;
  while (at < text.size() && blank(text[at])) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  std::size_t end = text.size();
  while (end > at && blank(text[end - 1])) --end;
  unsigned long long v = 0;
  // Not substr, which can throw: the programs link no C++ run-time.
  const std::string_view digits(text.data() + at, end - at);
  if (!parse_whole(digits, negative ? 1ULL + INT_MAX : INT_MAX, &v)) return false;
  *value = negative ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
  return true;
}

bool parse_seconds(std::string_view text, unsigned long long most, double* seconds) {
  std::size_t point = 0;
  while (point < text.size() && text[point] != '.') ++point;
  unsigned long long whole = 0;
  if (!parse_whole(std::string_view(text.data(), point), most, &whole)) return false;
  double fraction = 0;
  double unit = 1;
  bool some_fraction = false;
  if (point < text.size()) {
    const std::string_view digits(text.data() + point + 1, text.size() - point - 1);
    if (digits.empty()) return false;
    for (const char c : digits) {
      if (digit(c, 10) == 10) return false;
      some_fraction = some_fraction || c != '0';
      // Past a nanosecond a digit changes no wait the program can keep.
      if (unit < 1e-9) continue;
      unit /= 10;
      fraction += unit * digit(c, 10);
    }
  }
  // `most` itself is the longest span: no fraction past it.
  if (whole == most && some_fraction) return false;
  *seconds = static_cast<double>(whole) + fraction;
  return true;
}

bool parse_key(std::string_view text, key_t* key) {
  std::string_view digits = text;
  // Not starts_with, which calls substr, which can throw: the programs link no C++ run-time.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  unsigned long long v = 0;
  if (!parse_whole(digits, 0xffffffffULL, &v, 16)) return false;
  *key = static_cast<key_t>(static_cast<unsigned>(v));
  return true;
}

KeyText key_text(key_t key) {
  KeyText k{};
  std::snprintf(k.text, sizeof k.text, "0x%08x", static_cast<unsigned>(key));
  return k;
}
