// fdreader: reads once from the descriptor named by its argument and prints what it got.
#include <unistd.h>

#include <cstdio>
#include <span>

#include "common/number.h"
#include "common/usage.h"
#include "common/util.h"

namespace {

constexpr std::size_t kReadMax = 500;

constexpr char kUsage[] =
    "usage: fdreader DESCRIPTOR\n"
    "Reads once, at most 500 bytes, from the inherited descriptor DESCRIPTOR (a decimal number)\n"
    "and prints \"this is from p2\", a newline, \"buffer: \" and what the read delivered.\n";

}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  // The descriptor as a launcher writes it with "%d": garbage must not quietly name descriptor 0
  // and read the terminal.
  int fd = 0;
  if (argc < 2 || !parse_int(argv[1], &fd)) return usage_error(kUsage);

  char buffer[kReadMax + 1] = {};
  const ssize_t got = read(fd, buffer, kReadMax);
  // A failed read shows as an empty one, and the program reports it and fails.
  if (got < 0) warn_input_failed("read");

  std::fputs("this is from p2\n", stdout);
  std::fputs("buffer: ", stdout);
  print_bounded(std::span(buffer, got < 0 ? 0 : static_cast<std::size_t>(got)));
  return finish();
}
