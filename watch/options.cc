// ipc_watch's options, in one list, and what each sets; each number read by the one strict
// reader, each refusal named.
#include "watch/options.h"

#include <sys/ipc.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "common/number.h"
#include "common/util.h"
#include "watch/show.h"

namespace {

// The options in the order --help lists them; kOptions below holds them in this order.
enum Place : std::size_t {
  kEnds,
  kCount,
  kFor,
  kWhich,
  kId,
  kKey,
  kAllNamespaces,
  kNsOf,
  kType,
  kPid,
  kProgram,
  kErrors,
  kQuietPolls,
  kHow,
  kJson,
  kBytes,
  kEncoding,
  kStanding,
  kSummary,
  kBlocked,
  kDetachBytes,
  kCompat,
  kExact,
  kBuffer,
  kVerbose,
};

constexpr auto kBytesHelp = with_default("of each text", kDefaultShownBytes);
constexpr auto kBufferHelp =
    with_default("the tracer's buffer: a power of two from 4 to 262144", kDefaultRingBytes >> 10);

constexpr OptionEntry kOptions[] = {
    {"", 0, "", "It ends at Ctrl-C, SIGTERM, SIGHUP, a reader gone, or:"},
    {"count", 0, "N", "after N events shown"},
    {"for", 0, "SECONDS", "after that long"},
    {"", 0, "", "Which (all, if none is said):"},
    kIdOption,
    kKeyOption,
    {"all-namespaces", 0, "", "every IPC namespace"},
    {"ns-of", 0, "PID", "the IPC namespace of PID"},
    {"type", 0, "T", "only messages of type T"},
    {"pid", 0, "P", "only the calls of process P"},
    {"program", 0, "NAME", "only the calls of programs named NAME"},
    {"errors", 0, "", "failed calls only"},
    {"quiet-polls", 0, "", "no receive under IPC_NOWAIT that found nothing"},
    {"", 0, "", "How:"},
    {"json", 0, "", "one JSON object a line"},
    {"bytes", 0, "N|all", kBytesHelp.view()},
    kEncodingOption,
    {"standing", 0, "", "first, what stands on the queues at the start"},
    {"summary", 0, "", "no lines: at the end, per queue, what passed and how long it waited"},
    {"blocked", 0, "", "first, who sleeps in msgsnd or msgrcv on them at the start"},
    {"detach-bytes", 0, "", "a segment's first bytes at each detach"},
    {"32-bit", 0, "", "also 32-bit programs' calls (int $0x80), slowing every call"},
    {"exact", 0, "", "refuse to run where it could only sample"},
    {"buffer", 0, "KIB", kBufferHelp.view()},
    kVerboseOption,
};
static_assert(std::size(kOptions) == kVerbose + 1);

constexpr std::string_view kUsageHead =
    "usage: ipc_watch [OPTION...] [q|m [PATH ID | --id N | --key KEY]]\n"
    "Shows every message sent, taken or copied on the queues of this IPC namespace as it passes,\n"
    "one line each (with m, every attach and detach of a segment); one queue or segment named as\n"
    "ipc_peek names it. An option stands anywhere among the arguments, its value after it or\n"
    "after '=' (--count=3); -- ends the options.\n";
constexpr std::string_view kUsageTail =
    "A receive traced says how long its message waited, from its send, or why that is unknown.\n"
    "Where it may not trace it samples, and says so on every line.\n";
constexpr auto kHelpText =
    make_help<help_size(kUsageHead, kOptions, kUsageTail)>(kUsageHead, kOptions, kUsageTail);

constexpr long long kMostBufferKib = 256 << 10;
constexpr long long kMostPid = 0x7fffffff;
constexpr long long kMostWhole = 0x7fffffffffffffffLL;

// The options that only set a flag, and the flag each sets.
bool Options::*flag_of(std::size_t place) {
  switch (place) {
    case kAllNamespaces:
      return &Options::all_namespaces;
    case kErrors:
      return &Options::errors_only;
    case kQuietPolls:
      return &Options::quiet_polls;
    case kJson:
      return &Options::json;
    case kStanding:
      return &Options::standing;
    case kSummary:
      return &Options::summary;
    case kBlocked:
      return &Options::blocked;
    case kDetachBytes:
      return &Options::detach_bytes;
    case kCompat:
      return &Options::compat;
    case kExact:
      return &Options::exact;
    case kVerbose:
      return &Options::verbose;
    default:
      return nullptr;
  }
}

bool read_bytes(const Given& g, Options* o, Refusal* why) {
  long long n = 0;
  if (g.value != nullptr && std::strcmp(g.value, "all") == 0) {
    o->bytes = kAllBytes;
  } else if (read_whole(g, 0, 0x7fffffff, "a count or all", &n, why)) {
    o->bytes = static_cast<std::size_t>(n);
  } else {
    return false;
  }
  return true;
}

// One option that takes a value, read into `o`.
bool read_valued(const Given& g, Options* o, ObjectName* object, Refusal* why) {
  long long n = 0;
  switch (g.option) {
    case kId:
      return read_object_option(g, false, object, why);
    case kKey:
      return read_object_option(g, true, object, why);
    case kEncoding:
      return read_encoding(g, &o->encoding, why);
    case kBytes:
      return read_bytes(g, o, why);
    case kProgram:
      if (g.value == nullptr) return refuse_value(g, "a name", why);
      o->program = g.value;
      return true;
    case kFor:
      if (g.value == nullptr || !parse_seconds(g.value, 1000000000, &o->seconds))
        return refuse_value(g, "seconds in decimal digits, a point and a fraction at most", why);
      return true;
    case kNsOf:
      if (!read_whole(g, 1, kMostPid, "a pid", &n, why)) return false;
      o->ns_of = static_cast<long>(n);
      return true;
    case kPid:
      if (!read_whole(g, 1, kMostPid, "a pid", &n, why)) return false;
      o->pid = static_cast<long>(n);
      return true;
    case kType:
      if (!read_whole(g, 1, kMostWhole, "a positive whole number", &n, why)) return false;
      o->has_type = true;
      o->type = n;
      return true;
    case kCount:
      if (!read_whole(g, 1, kMostWhole, "a positive whole number", &n, why)) return false;
      o->count = static_cast<unsigned long long>(n);
      return true;
    case kBuffer:
      // The buffer is the kernel's memory, locked for the whole watch: 256 MiB at most.
      if (!read_whole(g, 4, kMostBufferKib, "KiB, a power of two from 4 to 262144 (256 MiB)", &n, why) ||
          (n & (n - 1)) != 0)
        return refuse_value(g, "KiB, a power of two from 4 to 262144 (256 MiB)", why);
      o->buffer_bytes = static_cast<unsigned long>(n) << 10;
      return true;
    default:
      return true;  // a flag, set by flag_of
  }
}

}  // namespace

const char* const kWatchUsage = kHelpText.c_str();

std::span<const OptionEntry> watch_option_list() { return kOptions; }

bool read_options(int argc, char* argv[], Options* o, Refusal* why) {
  Arguments args;
  if (!read_arguments(argc, argv, kOptions, &args, why)) return false;
  ObjectName object;
  for (const Given& g : args.options) {
    if (bool Options::*flag = flag_of(g.option)) {
      o->*flag = true;
    } else if (!read_valued(g, o, &object, why)) {
      return false;
    }
  }
  if (o->all_namespaces && o->ns_of != -1)
    return refuse(why, "--all-namespaces and --ns-of exclude each other");
  if (!read_object(args.operands, false, &object, why)) return false;
  o->kind = object.kind;
  if (o->kind != ObjectKind::kQueue && o->summary)
    return refuse(why, "--summary is of queues; a segment passes no messages");
  o->object.by_id = object.by_id;
  o->object.id = object.id;
  o->object.by_key = object.by_key;
  o->object.key = object.key;
  o->key_path = object.path;
  o->key_project = object.project;
  return true;
}

int parse_options(int argc, char* argv[], Options* o) {
  if (argc == 2 && argv[1] == kOptionListFlag) return print_option_list(kOptions);
  Refusal why;
  if (!read_options(argc, argv, o, &why)) return say_refusal(why, kWatchUsage);
  if (o->key_path == nullptr) return -1;
  o->object.key = key_or_warn({o->key_path, o->key_project});
  if (o->object.key == -1) return kExitFailure;
  o->object.by_key = true;
  return -1;
}
