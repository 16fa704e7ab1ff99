/* The least a program that prints one line can do. */
#include <stdio.h>

int main(void) {
  fputs("this program is called by child program\n", stdout);
  return 0;
}
