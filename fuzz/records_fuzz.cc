// Fuzz target: the decoding of a record as ipc_peek shows it, the text cut to a width, and the
// peek's two printers. The bytes are a message as any local user can put it on a queue.
#include <sys/msg.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/display.h"
#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "view/cut.h"
#include "view/printer.h"
#include "view/records.h"

namespace {

// What a printer wrote, collected through a stream of its own.
class Captured {
 public:
  Captured() : out_(open_memstream(&text_, &size_)) { fuzz::require(out_ != nullptr, "open_memstream"); }
  ~Captured() { std::free(text_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* out() { return out_; }
  std::string text() {
    std::fclose(out_);
    out_ = nullptr;
    return std::string(text_, size_);
  }

 private:
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* out_;
};

std::string quoted_form(std::string_view bytes) {
  Captured c;
  put_shown(c.out(), std::span(bytes.data(), bytes.size()), Escape::kQuoted);
  return c.text();
}

// The columns a shown text takes, one a character, as the cut counts them.
std::size_t columns(std::string_view shown) {
  return fuzz::code_points(shown).value_or(std::vector<unsigned>{}).size();
}

void check_decoded(Kind kind, long type, std::string_view bytes, const Decoded& d) {
  fuzz::require((d.to == nullptr) == (kind == Kind::kOther),
                "an addressee for a queue not ours, or none for ours");
  const bool desk = kind == Kind::kDesk && bytes.size() >= sizeof(long);
  fuzz::require(d.has_sender == desk, "a sender where the record has none, or none where it has one");
  std::string_view field = bytes;
  if (desk) {
    long from = 0;
    std::memcpy(&from, bytes.data(), sizeof from);
    fuzz::require(d.from == from, "the sender is not the record's first eight bytes");
    field = bytes.substr(sizeof(long));
  }
  if (kind == Kind::kOther || (kind == Kind::kDesk && !desk)) {
    fuzz::require(d.text == bytes && d.stray == 0, "bytes of a foreign record are not shown whole");
    return;
  }
  const std::size_t nul = field.find('\0');
  fuzz::require(d.text == field.substr(0, nul), "the text is not the field up to its first NUL");
  const std::string_view rest = nul == std::string_view::npos ? "" : field.substr(nul);
  const auto other = static_cast<std::size_t>(rest.size() - std::count(rest.begin(), rest.end(), '\0'));
  fuzz::require(d.stray == other, "the count of bytes behind the NUL is wrong");
  (void)type;
}

// The cut text says its length when cut, decodes to a prefix of the bytes, and fits its room.
void check_cut(std::string_view bytes, std::size_t room) {
  const std::string q = quoted(bytes, room);
  fuzz::require_safe(q, U"", "the cut text holds what a terminal acts on");
  fuzz::require(columns(q) <= room, "the cut text is wider than its room", q);
  fuzz::require(q.size() >= 2 && q[0] == '"', "the cut text is not quoted", q);
  if (q.back() == '"') {
    const auto back = fuzz::unquote(std::string_view(q).substr(1, q.size() - 2));
    fuzz::require(back && *back == bytes, "the whole text decodes to other bytes", q);
    return;
  }
  const std::string tail = "...\" (" + plural(bytes.size(), "byte", "bytes") + ")";
  fuzz::require(q.ends_with(tail), "a cut text does not say its full length", q);
  const auto back = fuzz::unquote(std::string_view(q).substr(1, q.size() - 1 - tail.size()));
  fuzz::require(back && back->size() < bytes.size() && bytes.starts_with(*back),
                "a cut text is no prefix of the bytes", q);
}

const fuzz::Json& member(const fuzz::Json& object, std::string_view name) {
  const fuzz::Json* v = object.find(name);
  fuzz::require(v != nullptr, "a member is missing from the document");
  return *v;
}

void check_json_message(const fuzz::Json& m, long type, std::string_view bytes, const Decoded& d) {
  fuzz::require(member(m, "type").text == std::to_string(type), "the type is not the record's");
  fuzz::require(member(m, "size").text == std::to_string(bytes.size()), "the size is not the record's");
  const std::string shown = quoted_form(d.text);
  fuzz::require(member(m, "text").text == fuzz::as_read(shown), "the text reads other than it was", shown);
  fuzz::require(fuzz::from_base64(member(m, "base64").text) == bytes,
                "the base64 does not decode back to the bytes", shown);
  fuzz::require((member(m, "from_pid").type == fuzz::Json::Type::kNull) != d.has_sender,
                "from_pid does not say whether the record carries a sender");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + sizeof(long)) return 0;
  const Kind kinds[] = {Kind::kChat, Kind::kQ, Kind::kChatOrQ, Kind::kDesk, Kind::kOther};
  const Kind kind = kinds[data[0] % std::size(kinds)];
  long type = 0;
  std::memcpy(&type, data + 1, sizeof type);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + sizeof type, size - 1 - sizeof type);

  const Decoded d = decode(kind, type, bytes);
  check_decoded(kind, type, bytes, d);
  check_cut(d.text, kLeast + static_cast<std::size_t>(data[0] >> 3) * 3);
  check_cut(d.text, 100000);

  // The line for people: one line, nothing on it that a terminal acts on.
  Captured text;
  TextPrinter(text.out()).message(0, type, bytes, kind);
  const std::string line = text.text();
  fuzz::require(line.ends_with('\n') && std::count(line.begin(), line.end(), '\n') == 1,
                "a message's line is not one line", line);
  fuzz::require_safe(std::string_view(line).substr(0, line.size() - 1), U"", "a message's line is unsafe");

  // The document: a queue of two such messages, or one and a failure after it, whose document
  // still parses; the key file's name comes from the bytes too.
  const bool abandon = (data[0] & 0x80) != 0;
  const std::string path(bytes.substr(0, std::min<std::size_t>(bytes.find('\0'), 64)));
  Target t;
  t.path = path.c_str();
  t.project = static_cast<char>(data[1]);
  t.key = static_cast<key_t>(type);
  t.kernel_id = static_cast<int>(type >> 32);
  t.kind = kind;
  msqid_ds ds{};
  ds.msg_qnum = abandon ? 1 : 2;
  ds.msg_stime = static_cast<time_t>(type);
  ds.msg_lspid = static_cast<pid_t>(type);
  Captured json;
  JsonPrinter printer(json.out(), Encoding::kBoth);
  printer.queue_head(t, ds);
  printer.message(0, type, bytes, kind);
  if (abandon) {
    printer.abandon();
  } else {
    printer.message(1, type, bytes, kind);
    printer.queue_end(QueueEnd{.removed = false, .changed = false, .at_start = 2, .now = 2, .shown = 2});
  }
  const std::string document = json.text();
  std::string why;
  const auto parsed = fuzz::parse_json(document, &why);
  if (!parsed) fuzz::fail(("the document does not parse: " + why).c_str(), document);
  fuzz::require(member(*parsed, "key_file").text == fuzz::as_read(quoted_form(path)),
                "the key file reads otherwise");
  const fuzz::Json& contents = member(*parsed, "contents");
  fuzz::require(contents.items.size() == (abandon ? 1u : 2u), "the document lists other than the messages");
  for (const fuzz::Json& m : contents.items) check_json_message(m, type, bytes, d);

  // The segment's text, in both forms.
  shmid_ds seg{};
  seg.shm_segsz = bytes.size();
  Captured segment_line;
  TextPrinter(segment_line.out())
      .segment_text(bytes.substr(0, bytes.find('\0')), bytes.find('\0') != bytes.npos);
  const std::string shown_line = segment_line.text();
  fuzz::require(shown_line.ends_with('\n') && std::count(shown_line.begin(), shown_line.end(), '\n') == 1,
                "the segment's line is not one line", shown_line);
  fuzz::require_safe(std::string_view(shown_line).substr(0, shown_line.size() - 1), U"",
                     "the segment's line is unsafe");
  Captured segment;
  JsonPrinter segment_printer(segment.out(), Encoding::kBoth);
  segment_printer.segment_head(t, seg);
  const std::size_t nul = bytes.find('\0');
  segment_printer.segment_text(bytes.substr(0, nul), nul != std::string_view::npos);
  const std::string segment_document = segment.text();
  const auto segment_parsed = fuzz::parse_json(segment_document, &why);
  if (!segment_parsed)
    fuzz::fail(("the segment's document does not parse: " + why).c_str(), segment_document);
  fuzz::require(fuzz::from_base64(member(*segment_parsed, "base64").text) == bytes.substr(0, nul),
                "the segment's text does not decode back");
  return 0;
}
