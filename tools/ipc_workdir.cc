// ipc_workdir: makes a working folder whose key files give keys under which nothing stands,
// for the scripts, which must never meet a stranger's queue or segment. Prints "ready" once the
// folder is whole, and exits.
#include "common/usage.h"
#include "common/util.h"
#include "tools/workdir.h"

namespace {

const char kUsage[] =
    "usage: ipc_workdir DIR\n"
    "Makes the folder DIR with the key files chat, q and shmfile, each made anew until nothing\n"
    "stands under its key, and prints \"ready\".\n";

}  // namespace

int main(int argc, char* argv[]) {
  answer_and_exit_if_asked(argc, argv, kUsage);
  reserve_standard_descriptors();
  if (argc != 2 || argv[1][0] == '-') return usage_error(kUsage);
  return workdir::make_and_say(argv[1]);
}
