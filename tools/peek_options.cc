// ipc_peek's options, in one list, and what each sets.
#include "tools/peek_options.h"

#include <climits>
#include <iterator>
#include <string_view>

namespace {

// The options in the order --help lists them; kOptions below holds them in this order.
enum Place : std::size_t { kWhich, kId, kKey, kHow, kJson, kHeadCount, kCopy, kWalk, kEncoding, kVerbose };

constexpr OptionEntry kOptions[] = {
    {"", 0, "", "Which, in place of PATH ID:"},
    kIdOption,
    kKeyOption,
    {"", 0, "", "How:"},
    {"json", 0, "", "it all as one JSON object"},
    {"head", 'n', "COUNT", "only the first COUNT messages of a queue"},
    {"copy", 0, "", "copy the messages one by one, always"},
    {"walk", 0, "", "read them in one pass inside the kernel, or fail"},
    kEncodingOption,
    kVerboseOption,
};
static_assert(std::size(kOptions) == kVerbose + 1);

constexpr std::string_view kUsageHead =
    "usage: ipc_peek [--json] [-n COUNT] [--copy|--walk] q|m PATH ID\n"
    "       ipc_peek [--json] [-n COUNT] [--copy|--walk] q|m --id N\n"
    "       ipc_peek [--json] [-n COUNT] [--copy|--walk] q|m --key KEY\n"
    "Shows the queue (q) or the segment (m) under the key of PATH and the one-character ID, or\n"
    "the one with the id N or the key KEY (hexadecimal, as ipcs prints it), taking and changing\n"
    "nothing: a header from the kernel, then each message oldest first, or the segment's text\n"
    "up to its first NUL. The chat and desk records are decoded, by the key file or by the\n"
    "key's project id; any other queue is shown as bytes. An option stands anywhere among the\n"
    "arguments, its value after it or after '=' (--head=3); -- ends the options.\n";
constexpr std::string_view kUsageTail =
    "A long queue is read in one pass inside the kernel where ipc_peek may trace (as root), else\n"
    "copied message by message.\n";
constexpr auto kHelpText =
    make_help<help_size(kUsageHead, kOptions, kUsageTail)>(kUsageHead, kOptions, kUsageTail);

bool read_reader(const Given& g, Reader* reader, Refusal* why) {
  const Reader asked = g.option == kCopy ? Reader::kCopy : Reader::kWalk;
  if (*reader != Reader::kEither && *reader != asked)
    return refuse(why, "--copy and --walk name two ways to read one queue; choose one, not", g.typed.c_str());
  *reader = asked;
  return true;
}

bool read_option(const Given& g, PeekOptions* o, Refusal* why) {
  long long n = 0;
  switch (g.option) {
    case kJson:
      o->json = true;
      return true;
    case kVerbose:
      o->verbose = true;
      return true;
    case kCopy:
    case kWalk:
      return read_reader(g, &o->reader, why);
    case kEncoding:
      return read_encoding(g, &o->encoding, why);
    case kId:
      return read_object_option(g, false, &o->object, why);
    case kKey:
      return read_object_option(g, true, &o->object, why);
    default:  // -n, --head
      if (g.value == nullptr) return refuse(why, "say how many messages to show after", g.typed.c_str());
      if (!read_whole(g, 0, INT_MAX, "a whole number", &n, why)) return false;
      o->head = static_cast<std::size_t>(n);
      return true;
  }
}

}  // namespace

const char* const kPeekUsage = kHelpText.c_str();

std::span<const OptionEntry> peek_option_list() { return kOptions; }

bool read_peek_options(int argc, char* argv[], PeekOptions* o, Refusal* why) {
  Arguments args;
  if (!read_arguments(argc, argv, kOptions, &args, why)) return false;
  for (const Given& g : args.options)
    if (!read_option(g, o, why)) return false;
  if (!read_object(args.operands, true, &o->object, why)) return false;
  const bool messages = o->object.kind == ObjectKind::kQueue;
  if (!messages && o->head != kWhole)
    return refuse(why, "a segment holds no messages to count; -n is for a queue, not", args.operands[0]);
  if (!messages && o->reader != Reader::kEither)
    return refuse(why, "a segment holds no messages to read; --copy and --walk are for a queue, not",
                  args.operands[0]);
  return true;
}
