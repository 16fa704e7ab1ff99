// fdreader: reads once from the descriptor named by its argument and prints what it got.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/usage.h"
#include "common/util.h"

namespace {

constexpr std::size_t kReadMax = 500;

constexpr char kUsage[] =
    "usage: fdreader DESCRIPTOR\n"
    "Reads once, at most 500 bytes, from the inherited descriptor DESCRIPTOR (a decimal number)\n"
    "and prints \"this is from p2\", a newline, \"buffer: \" and what the read delivered.\n";

// Accepts what a launcher writes with "%d" (leading blanks and a sign allowed, trailing blanks
// tolerated) and nothing else: garbage must not quietly name descriptor 0 and read the terminal.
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
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  int fd = 0;
  if (argc < 2 || !parse_descriptor(argv[1], &fd)) return usage_error(kUsage);

  char buffer[kReadMax + 1] = {};
  const ssize_t got = read(fd, buffer, kReadMax);
  // A failed read shows as an empty one, and the program reports it and fails.
  if (got < 0) warn_input_failed("read");

  std::fputs("this is from p2\n", stdout);
  std::fputs("buffer: ", stdout);
  print_bounded(std::span(buffer, got < 0 ? 0 : static_cast<std::size_t>(got)));
  return finish();
}
