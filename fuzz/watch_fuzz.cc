// Fuzz target: how ipc_watch shows a traced call. The message's text and the caller's command
// name are anyone's; every other field is the kernel's, yet is taken as it comes too. The line
// is one line that a terminal acts on none of, and the JSON object parses and gives the text back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "watch/show.h"

namespace {

std::string shown(Format format, const View& view, const watch_event& e) {
  return fuzz::written([&](std::FILE* out) { make_event_printer(format, out, view)->event(e, Note{}); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static watch_event e;
  if (size < 2) return 0;
  std::memset(&e, 0, sizeof e);
  const std::size_t head = std::min<std::size_t>(size - 1, WATCH_EVENT_HEAD);
  std::memcpy(&e, data + 1, head);
  e.call = 1 + e.call % 6;  // one of the calls the tracer records
  const std::size_t text = std::min<std::size_t>(size - 1 - head, WATCH_TEXT_MAX);
  std::memcpy(e.text, data + 1 + head, text);
  e.text_len = static_cast<__u32>(text);
  View view;
  view.bytes = data[0] & 0x80 ? kAllBytes : data[0];

  view.encoding = Encoding::kBoth;
  const std::string line = shown(Format::kText, view, e);
  fuzz::require(line.ends_with('\n') && std::count(line.begin(), line.end(), '\n') == 1,
                "an event's line is not one line", line);
  fuzz::require_safe(std::string_view(line).substr(0, line.size() - 1), U"", "an event's line is unsafe");

  const std::string object = shown(Format::kJson, view, e);
  std::string why;
  const auto parsed = fuzz::parse_json(object, &why);
  if (!parsed) fuzz::fail(("an event's JSON does not parse: " + why).c_str(), object);
  const std::string_view captured(e.text, text);
  if (const fuzz::Json* b = parsed->find("base64")) {
    fuzz::require(fuzz::from_base64(b->text) == captured, "the base64 is not the captured text", object);
  }
  if (const fuzz::Json* escaped = parsed->find("escaped")) {
    const auto back = fuzz::unquote(escaped->text);
    fuzz::require(back && captured.starts_with(*back), "the escaped text is no part of the captured text",
                  object);
  }
  return 0;
}
