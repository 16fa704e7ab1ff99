// Fuzz target: the one number reader of every command, against the C library's strtoull and
// strtol as references.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/number.h"
#include "fuzz/check.h"

namespace {

bool digits_only(std::string_view text, unsigned base) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok =
        base == 16 ? std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != '\0' : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return true;
}

// What parse_whole must say: digits only, then strtoull's value if it did not overflow and is
// within the bound.
bool reference_whole(const std::string& text, unsigned base, unsigned long long most,
                     unsigned long long* value) {
  if (!digits_only(text, base)) return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, static_cast<int>(base));
  if (errno == ERANGE || v > most) return false;
  *value = v;
  return true;
}

// What parse_int must say of an argument (which ends at its first NUL): what strtol takes
// whole, within an int, with trailing blanks tolerated.
bool reference_int(const std::string& text, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
  if (*end != '\0') return false;
  *value = static_cast<int>(v);
  return true;
}

// What parse_seconds must say: digits, then perhaps a point and digits, within the bound; then
// about strtod's value (the reader drops digits past a nanosecond).
bool reference_seconds(const std::string& text, unsigned long long most, double* value) {
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "0" : text.substr(point + 1);
  unsigned long long w = 0;
  if (!reference_whole(whole, 10, most, &w) || !digits_only(fraction, 10) || fraction.empty()) return false;
  if (w == most && fraction.find_first_not_of('0') != std::string::npos) return false;
  *value = std::strtod(text.c_str(), nullptr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the base and the bound: every bound a command uses, or one of the
  // input's own.
  const unsigned base = data[0] & 1 ? 16 : 10;
  const unsigned long long bounds[] = {INT_MAX, 0xffffffffULL, SIZE_MAX, ULLONG_MAX, 0, 9, 10, 15, 16, 255};
  unsigned long long most = bounds[(data[0] >> 1) % std::size(bounds)];
  std::size_t at = 1;
  if ((data[0] >> 5) == 7 && size >= 9) {
    std::memcpy(&most, data + 1, sizeof most);
    at = 9;
  }
  const std::string text(reinterpret_cast<const char*>(data + at), size - at);

  unsigned long long got = 12345;
  unsigned long long want = 12345;
  const bool ok = parse_whole(text, most, &got, base);
  fuzz::require(ok == reference_whole(text, base, most, &want), "parse_whole and strtoull disagree", text);
  fuzz::require(got == want,
                ok ? "parse_whole gave another value" : "parse_whole changed the value it refused", text);

  const std::string argument = text.substr(0, text.find('\0'));
  int fd = 54321;
  int fd_want = 54321;
  const bool int_ok = parse_int(argument, &fd);
  fuzz::require(int_ok == reference_int(argument, &fd_want), "parse_int and strtol disagree", argument);
  fuzz::require(fd == fd_want, "parse_int gave another value", argument);

  double seconds = -1;
  double seconds_want = -1;
  const bool seconds_ok = parse_seconds(argument, most, &seconds);
  fuzz::require(seconds_ok == reference_seconds(argument, most, &seconds_want),
                "parse_seconds and strtod disagree", argument);
  fuzz::require(seconds_ok ? seconds - seconds_want < 1e-9 * (1 + seconds_want) &&
                                 seconds_want - seconds < 1e-9 * (1 + seconds_want)
                           : seconds == -1,
                "parse_seconds gave another value", argument);
  return 0;
}
