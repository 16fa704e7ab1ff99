// greeter: the program an exec demonstration starts; prints one fixed line.
#include <cstdio>

#include "common/util.h"

int main() {
  std::fputs("this program is called by child program\n", stdout);
  return finish();
}
