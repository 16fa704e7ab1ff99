// ipc_workdir: makes a working folder whose key files give keys under which nothing stands,
// for the scripts, which must never meet a stranger's queue or segment. Prints "ready" once the
// folder is whole, and exits.
#include "common/util.h"
#include "tools/workdir.h"

namespace {

const char kUsage[] =
    "usage: ipc_workdir DIR\n"
    "Makes the folder DIR with the key files chat, q and shmfile, each made anew until nothing\n"
    "stands under its key, and prints \"ready\".\n";

}  // namespace

int main(int argc, char* argv[]) {
  begin_or_exit(argc, argv, kUsage, 1);
  return workdir::make_and_say(argv[1]);
}
