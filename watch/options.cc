// ipc_watch's arguments: each number read by the one strict reader, each refusal named.
#include "watch/options.h"

#include <sys/ipc.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/display.h"
#include "common/number.h"
#include "common/usage.h"
#include "common/util.h"
#include "watch/show.h"

const char kWatchUsage[] =
    "usage: ipc_watch [OPTION...] [q|m [PATH ID | --id N | --key KEY]]\n"
    "Shows every message sent, taken or copied on the queues of this IPC namespace as it passes,\n"
    "one line each (with m, every attach and detach of a segment); one queue or segment named as\n"
    "ipc_peek names it. Ends at Ctrl-C, SIGTERM, SIGHUP, a reader gone, or:\n"
    "  --count N          after N events shown        --for SECONDS   after that long\n"
    "Which:\n"
    "  --all-namespaces   every IPC namespace         --ns-of PID     the namespace of PID\n"
    "  --type T  --pid P  --program NAME  --errors (failed calls only)\n"
    "  --quiet-polls      no receive under IPC_NOWAIT that found nothing\n"
    "How:\n"
    "  --json             one JSON object a line      --bytes N|all   of each text (256)\n"
    "  --encoding text|base64|both   how a text is written in JSON (text)\n"
    "  --standing         first, what stands on the queues at the start\n"
    "  --summary          no lines: at the end, per queue, what passed and how long it waited\n"
    "  --blocked          first, who sleeps in msgsnd or msgrcv on them at the start\n"
    "  --detach-bytes     a segment's first bytes at each detach\n"
    "  --32-bit           also 32-bit programs' calls (int $0x80), slowing every call\n"
    "  --exact            refuse to run where it could only sample\n"
    "  --buffer KIB       the tracer's buffer: a power of two from 4 to 262144 (32768)\n"
    "A receive traced says how long its message waited, from its send, or why that is unknown.\n"
    "Where it may not trace it samples, and says so on every line.\n";

namespace {

constexpr long long kMostBufferKib = 256 << 10;

int wrong(const char* why, const char* argument) {
  char shown[256];
  std::fprintf(stderr, "%s: %s", program_name(), why);
  if (argument != nullptr) std::fprintf(stderr, " '%s'", shown_name(shown, argument));
  std::fputc('\n', stderr);
  return usage_error(kWatchUsage);
}

// A whole number from `least` to `most`, read as every command reads one.
bool whole(const char* text, long long least, long long most, long long* n) {
  unsigned long long v = 0;
  if (!parse_whole(text, static_cast<unsigned long long>(most), &v) || static_cast<long long>(v) < least)
    return false;
  *n = static_cast<long long>(v);
  return true;
}

}  // namespace

int parse_options(int argc, char* argv[], Options* o) {
  int at = 1;
  long long n = 0;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    const std::string_view a = argv[at];
    const char* value = at + 1 < argc ? argv[at + 1] : nullptr;
    const auto needs = [&](const char* what) {
      if (value == nullptr) return false;
      ++at;
      return what != nullptr;
    };
    if (a == "--all-namespaces") {
      o->all_namespaces = true;
    } else if (a == "--errors") {
      o->errors_only = true;
    } else if (a == "--quiet-polls") {
      o->quiet_polls = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--encoding") {
      if (!needs("encoding") || !parse_encoding(value, &o->encoding))
        return wrong("--encoding takes text, base64 or both, not", value);
    } else if (a == "--standing") {
      o->standing = true;
    } else if (a == "--summary") {
      o->summary = true;
    } else if (a == "--blocked") {
      o->blocked = true;
    } else if (a == "--detach-bytes") {
      o->detach_bytes = true;
    } else if (a == "--32-bit") {
      o->compat = true;
    } else if (a == "--exact") {
      o->exact = true;
    } else if (a == "--ns-of") {
      if (!needs("pid") || !whole(value, 1, 0x7fffffff, &n)) return wrong("--ns-of takes a pid, not", value);
      o->ns_of = static_cast<long>(n);
    } else if (a == "--type") {
      if (!needs("type") || !whole(value, 1, 0x7fffffffffffffffLL, &n))
        return wrong("--type takes a positive whole number, not", value);
      o->has_type = true;
      o->type = n;
    } else if (a == "--pid") {
      if (!needs("pid") || !whole(value, 1, 0x7fffffff, &n)) return wrong("--pid takes a pid, not", value);
      o->pid = static_cast<long>(n);
    } else if (a == "--program") {
      if (!needs("name")) return wrong("--program takes a name", nullptr);
      o->program = value;
    } else if (a == "--bytes") {
      if (!needs("count")) return wrong("--bytes takes a count or all", nullptr);
      if (std::strcmp(value, "all") == 0) {
        o->bytes = kAllBytes;
      } else if (whole(value, 0, 0x7fffffff, &n)) {
        o->bytes = static_cast<std::size_t>(n);
      } else {
        return wrong("--bytes takes a count or all, not", value);
      }
    } else if (a == "--buffer") {
      // The buffer is the kernel's memory, locked for the whole watch: 256 MiB at most.
      if (!needs("KiB") || !whole(value, 4, kMostBufferKib, &n) || (n & (n - 1)) != 0)
        return wrong("--buffer takes KiB, a power of two from 4 to 262144 (256 MiB), not", value);
      o->buffer_bytes = static_cast<unsigned long>(n) << 10;
    } else if (a == "--count") {
      if (!needs("count") || !whole(value, 1, 0x7fffffffffffffffLL, &n))
        return wrong("--count takes a positive whole number, not", value);
      o->count = static_cast<unsigned long long>(n);
    } else if (a == "--for") {
      if (!needs("seconds")) return wrong("--for takes seconds", nullptr);
      if (!parse_seconds(value, 1000000000, &o->seconds))
        return wrong("--for takes seconds in decimal digits, a point and a fraction at most, not", value);
    } else {
      return wrong("unknown option", argv[at]);
    }
  }
  if (o->all_namespaces && o->ns_of != -1)
    return wrong("--all-namespaces and --ns-of exclude each other", nullptr);
  const int left = argc - at;
  if (left == 0) return -1;
  if (std::strcmp(argv[at], "q") != 0 && std::strcmp(argv[at], "m") != 0)
    return wrong("the object must be q (queues) or m (segments), not", argv[at]);
  o->segments = argv[at][0] == 'm';
  if (o->segments && o->summary)
    return wrong("--summary is of queues; a segment passes no messages", nullptr);
  if (left == 1) return -1;
  if (left != 3)
    return wrong(left < 3 ? "too few arguments after" : "too many arguments, from", argv[at + 1]);
  const char* name = argv[at + 1];
  const char* value = argv[at + 2];
  if (std::strcmp(name, "--id") == 0) {
    if (!whole(value, 0, 0x7fffffff, &n)) return wrong("--id takes a whole number, not", value);
    o->object.by_id = true;
    o->object.id = static_cast<int>(n);
  } else if (std::strcmp(name, "--key") == 0) {
    if (!parse_key(value, &o->object.key) || o->object.key == IPC_PRIVATE)
      return wrong("--key takes a hexadecimal number other than 0 (as ipcs shows it), not", value);
    o->object.by_key = true;
  } else if (name[0] == '-') {
    return wrong("unknown option", name);
  } else {
    if (std::strlen(value) != 1) return wrong("the project id must be one character, not", value);
    o->object.key = key_or_exit({name, value[0]});
    o->object.by_key = true;
  }
  return -1;
}
