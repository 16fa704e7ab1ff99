// chunkecho: copies standard input to standard output in reads of at most 20 bytes, each chunk
// printed behind the stage's tag and followed by a newline.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/usage.h"
#include "common/util.h"

namespace {

constexpr std::string_view kTag = "(chunkecho) - ";
constexpr std::size_t kChunk = 20;

constexpr char kUsage[] =
    "usage: chunkecho\n"
    "Copies its input to its output in reads of at most 20 bytes, each chunk printed as\n"
    "\"(chunkecho) - CHUNK\" and a newline, until the input ends.\n";
}  // namespace

int main(int argc, char* argv[]) {
  if (const int status = answer_if_asked(argc, argv, kUsage); status != kNotAsked) return status;
  // The tag is copied in once; each pass only fills in the chunk and the newline, so a chunk
  // costs one read and one buffered write of the assembled line.
  char line[kTag.size() + kChunk + 1];
  std::memcpy(line, kTag.data(), kTag.size());
  char* const chunk = line + kTag.size();

  ssize_t got = 0;
  while ((got = read(STDIN_FILENO, chunk, kChunk)) > 0) {
    // A chunk is a text: it ends at its first NUL, and nothing of an earlier chunk shows.
    const std::size_t len = strnlen(chunk, static_cast<std::size_t>(got));
    chunk[len] = '\n';
    // Once the output is lost nothing more is read: an endless upstream must not be swallowed.
    // A write that fails shows as a short count from the call whose flush failed. The stream
    // has one user, so the unlocked call saves about 15% of the instructions (scripts/bench).
    const std::size_t size = kTag.size() + len + 1;
    if (fwrite_unlocked(line, 1, size, stdout) != size) break;
  }
  // The chunks already read still go out after a read error.
  if (got < 0) warn_input_failed("read");
  return finish();
}
