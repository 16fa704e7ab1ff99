// The JSON writer; see json.h.
#include "view/json.h"

#include <charconv>
#include <cstring>

#include "common/display.h"

void JsonWriter::value_begins() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back().any) buf_ += ", ";
    open_.back().any = true;
  }
}

void JsonWriter::begin(char bracket, char closer) {
  value_begins();
  buf_ += bracket;
  open_.push_back({closer, false});
}

void JsonWriter::end() {
  if (open_.empty()) return;
  buf_ += open_.back().closer;
  open_.pop_back();
  after_key_ = false;
}

void JsonWriter::begin_object() { begin('{', '}'); }
void JsonWriter::end_object() { end(); }
void JsonWriter::begin_array() { begin('[', ']'); }
void JsonWriter::end_array() { end(); }

void JsonWriter::key(std::string_view name) {
  value_begins();
  buf_ += '"';
  buf_ += name;
  buf_ += "\": ";
  after_key_ = true;
}

void JsonWriter::close_all() {
  // A member named but given no value yet gets null, so that the document still parses.
  if (after_key_) null();
  while (!open_.empty()) end();
}

void JsonWriter::line() {
  buf_ += '\n';
  flush();
}

void JsonWriter::spill() {
  if (buf_.size() >= kSpillBytes) flush();
}

void JsonWriter::flush() {
  if (!buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), out_);
  buf_.clear();
}

namespace {

// A piece of the quoted form as JSON has it: \0 and \xHH are not JSON's.
void json_piece(std::string& out, const ShownPiece& p) {
  static const char kHex[] = "0123456789abcdef";
  if (p.consumed > 1 || p.length == 1) {
    out.append(p.text, p.length);  // a printable UTF-8 character or ASCII
  } else if (p.length == 2) {
    // \n \t \r \" \\ are JSON's too; \0 is not.
    out += p.text[1] == '0' ? std::string_view("\\u0000") : std::string_view(p.text, 2);
  } else {
    // \xHH: a control character, or a byte that is no UTF-8.
    const unsigned hi = static_cast<unsigned>(std::string_view(kHex).find(p.text[2]));
    const unsigned c = hi << 4 | static_cast<unsigned>(std::string_view(kHex).find(p.text[3]));
    const char control[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    out += c < 0x80 ? std::string_view(control, sizeof control) : std::string_view("\\ufffd");
  }
}

// A piece of the quoted form, itself quoted again as a JSON string.
void escaped_piece(std::string& out, const ShownPiece& p) {
  for (std::size_t i = 0; i < p.length; ++i) {
    if (p.text[i] == '"' || p.text[i] == '\\') out += '\\';
    out += p.text[i];
  }
}

}  // namespace

void JsonWriter::pieces(std::string_view bytes, void (*write)(std::string&, const ShownPiece&)) {
  value_begins();
  buf_ += '"';
  // Everything written comes from the routine's pieces, which judged their own copy of the
  // bytes: a segment rewritten meanwhile cannot make the document other than what was judged.
  for_each_shown(bytes, Escape::kQuoted, [this, write](const ShownPiece& p) {
    write(buf_, p);
    spill();
    return true;
  });
  buf_ += '"';
}

void JsonWriter::string(std::string_view bytes) { pieces(bytes, json_piece); }

void JsonWriter::escaped(std::string_view bytes) { pieces(bytes, escaped_piece); }

void JsonWriter::base64(std::span<const char> bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A whole number of three-byte groups at a time, so that only the last has padding.
  constexpr std::size_t kGroupBytes = std::size_t{3} << 12;
  value_begins();
  buf_ += '"';
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t from = 0; from < bytes.size(); from += kGroupBytes) {
    const std::size_t to = bytes.size() - from < kGroupBytes ? bytes.size() : from + kGroupBytes;
    const std::size_t at = buf_.size();
    buf_.resize(at + (to - from + 2) / 3 * 4);
    char* d = buf_.data() + at;
    std::size_t i = from;
    for (; i + 3 <= to; i += 3, d += 4) {
      const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      d[0] = kDigits[v >> 18];
      d[1] = kDigits[(v >> 12) & 63];
      d[2] = kDigits[(v >> 6) & 63];
      d[3] = kDigits[v & 63];
    }
    if (const std::size_t left = to - i; left > 0) {
      const unsigned v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0u);
      d[0] = kDigits[v >> 18];
      d[1] = kDigits[(v >> 12) & 63];
      d[2] = left == 2 ? kDigits[(v >> 6) & 63] : '=';
      d[3] = '=';
    }
    spill();
  }
  buf_ += '"';
}

void JsonWriter::bytes(Encoding e, std::string_view text, std::span<const char> raw) {
  if (e != Encoding::kBase64) {
    key("text");
    string(text);
  }
  if (e != Encoding::kText) {
    key("base64");
    base64(raw);
  }
}

void JsonWriter::number(long long n) {
  value_begins();
  char s[24];
  buf_.append(s, std::to_chars(s, s + sizeof s, n).ptr);
}

void JsonWriter::number(unsigned long long n) {
  value_begins();
  char s[24];
  buf_.append(s, std::to_chars(s, s + sizeof s, n).ptr);
}

void JsonWriter::boolean(bool b) {
  value_begins();
  buf_ += b ? "true" : "false";
}

void JsonWriter::null() {
  value_begins();
  buf_ += "null";
}

void JsonWriter::member_string(std::string_view name, const char* s) {
  key(name);
  if (s != nullptr) {
    string(s);
  } else {
    null();
  }
}
