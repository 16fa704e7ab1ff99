/* The chunk loop of chunkecho written with the locking fwrite: what the unlocked call saves. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  static const char tag[] = "(chunkecho) - ";
  char line[sizeof tag - 1 + 21];
  char* chunk = line + sizeof tag - 1;
  ssize_t got;
  memcpy(line, tag, sizeof tag - 1);
  while ((got = read(0, chunk, 20)) > 0) {
    size_t len = strnlen(chunk, (size_t)got);
    chunk[len] = '\n';
    if (fwrite(line, 1, sizeof tag + len, stdout) != sizeof tag + len) return 1;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
