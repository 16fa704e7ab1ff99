// greeter: the program an exec demonstration starts; prints one fixed line.
#include <cstdio>

#include "common/usage.h"
#include "common/util.h"

namespace {
constexpr char kUsage[] =
    "usage: greeter\n"
    "Prints \"this program is called by child program\", whoever starts it.\n";
}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  std::fputs("this program is called by child program\n", stdout);
  return finish();
}
