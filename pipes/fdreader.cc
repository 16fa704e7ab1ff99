// fdreader: reads once from the descriptor named by its argument and prints what it got.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/util.h"

namespace {

constexpr std::size_t kReadMax = 500;

// Accepts what a launcher writes with "%d" (leading blanks and a sign allowed, trailing blanks
// tolerated) and nothing else: a bare atoi would turn any garbage into descriptor 0 and read
// the terminal instead.
bool parse_descriptor(const char* text, int* fd) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return false;
  *fd = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  int fd = 0;
  if (argc < 2 || !parse_descriptor(argv[1], &fd)) {
    std::fputs("usage: fdreader descriptor\n", stderr);
    return kExitUsage;
  }

  char buffer[kReadMax + 1] = {};
  const ssize_t got = read(fd, buffer, kReadMax);
  const bool read_failed = got < 0;
  if (read_failed) warn_errno("read");
  buffer[read_failed ? 0 : got] = '\0';

  std::fputs("this is from p2\n", stdout);
  std::fputs("buffer: ", stdout);
  std::fputs(buffer, stdout);
  const int status = finish_stdout();
  return read_failed ? kExitFailure : status;
}
