// ipc_watch's side of the grammar's tests: its options read in-process, shown as words.
#include "grammar_watch.h"

#include <utility>

#include "watch/options.h"

namespace grammar_test {

namespace {

// ipc_watch's options, each that differs from its default, as words.
std::string watch_words(const Options& o) {
  std::ostringstream s;
  const std::pair<bool, const char*> flags[] = {
      {o.all_namespaces, "all-namespaces"},
      {o.errors_only, "errors"},
      {o.quiet_polls, "quiet-polls"},
      {o.json, "json"},
      {o.standing, "standing"},
      {o.summary, "summary"},
      {o.blocked, "blocked"},
      {o.detach_bytes, "detach"},
      {o.compat, "32-bit"},
      {o.exact, "exact"},
      {o.verbose, "verbose"},
  };
  for (const auto& [on, name] : flags)
    if (on) s << " " << name;
  if (o.ns_of != -1) s << " ns-of=" << o.ns_of;
  if (o.has_type) s << " type=" << o.type;
  if (o.pid != -1) s << " pid=" << o.pid;
  if (o.program != nullptr) s << " program=" << o.program;
  if (o.bytes != kDefaultShownBytes)
    s << " bytes=" << (o.bytes == static_cast<std::size_t>(-1) ? "all" : std::to_string(o.bytes));
  if (o.count != 0) s << " count=" << o.count;
  if (o.seconds != -1) s << " for=" << o.seconds;
  if (o.buffer_bytes != 0) s << " buffer=" << o.buffer_bytes;
  if (o.encoding != Encoding::kText) s << " encoding=" << encoding_name(o.encoding);
  // A queue is followed unless a kind is named: only another kind shows.
  s << object_words(o.kind != ObjectKind::kQueue, o.kind, o.key_path, o.key_project, o.object.by_id,
                    o.object.id, o.object.by_key, o.object.key);
  return s.str();
}

}  // namespace

std::string watch_parsed(int argc, char* argv[]) {
  Options o;
  Refusal why;
  if (!read_options(argc, argv, &o, &why)) return "refused: " + refusal_line(why);
  return watch_words(o);
}

int watch_status(int argc, char* argv[]) {
  Options o;
  return parse_options(argc, argv, &o);
}

const char* watch_usage() { return kWatchUsage; }
std::span<const OptionEntry> watch_options() { return watch_option_list(); }

}  // namespace grammar_test
