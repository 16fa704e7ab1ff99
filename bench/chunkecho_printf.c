/* A plain chunk loop: read at most 20 bytes, printf the chunk behind the tag. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  char buf[21];
  ssize_t n;
  while ((n = read(0, buf, 20)) > 0) {
    buf[n] = '\0';
    printf("(chunkecho) - %s\n", buf);
  }
  return 0;
}
