// The JSON writer; see json.h.
#include "view/json.h"

#include "common/display.h"

void JsonWriter::value_begins() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back().any) std::fputs(", ", out_);
    open_.back().any = true;
  }
}

void JsonWriter::begin(char bracket, char closer) {
  value_begins();
  std::fputc(bracket, out_);
  open_.push_back({closer, false});
}

void JsonWriter::end() {
  if (open_.empty()) return;
  std::fputc(open_.back().closer, out_);
  open_.pop_back();
  after_key_ = false;
}

void JsonWriter::begin_object() { begin('{', '}'); }
void JsonWriter::end_object() { end(); }
void JsonWriter::begin_array() { begin('[', ']'); }
void JsonWriter::end_array() { end(); }

void JsonWriter::key(std::string_view name) {
  value_begins();
  std::fputc('"', out_);
  std::fwrite(name.data(), 1, name.size(), out_);
  std::fputs("\": ", out_);
  after_key_ = true;
}

void JsonWriter::close_all() {
  // A member named but given no value yet gets null, so that the document still parses.
  if (after_key_) null();
  while (!open_.empty()) end();
}

void JsonWriter::string(std::string_view bytes) {
  value_begins();
  std::fputc('"', out_);
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < bytes.size();) {
    // Everything written comes from the piece, which judged its own copy of the bytes: a
    // segment rewritten meanwhile cannot make the document other than what was judged.
    const ShownPiece p = shown_piece(std::span(bytes.data() + at, bytes.size() - at), Escape::kQuoted);
    if (p.consumed > 1 || p.length == 1) {
      std::fwrite(p.text, 1, p.length, out_);  // a printable UTF-8 character or ASCII
    } else if (p.length == 2) {
      // \n \t \r \" \\ are JSON's too; \0 is not.
      if (p.text[1] == '0') {
        std::fputs("\\u0000", out_);
      } else {
        std::fwrite(p.text, 1, 2, out_);
      }
    } else {
      // \xHH: a control character, or a byte that is no UTF-8.
      const unsigned hi = static_cast<unsigned>(std::string_view(kHex).find(p.text[2]));
      const unsigned c = hi << 4 | static_cast<unsigned>(std::string_view(kHex).find(p.text[3]));
      if (c < 0x80) {
        std::fprintf(out_, "\\u%04x", c);
      } else {
        std::fputs("\\ufffd", out_);
      }
    }
    at += p.consumed;
  }
  std::fputc('"', out_);
}

void JsonWriter::escaped(std::string_view bytes) {
  value_begins();
  std::fputc('"', out_);
  for (std::size_t at = 0; at < bytes.size();) {
    const ShownPiece p = shown_piece(std::span(bytes.data() + at, bytes.size() - at), Escape::kQuoted);
    for (std::size_t i = 0; i < p.length; ++i) {
      if (p.text[i] == '"' || p.text[i] == '\\') std::fputc('\\', out_);
      std::fputc(p.text[i], out_);
    }
    at += p.consumed;
  }
  std::fputc('"', out_);
}

void JsonWriter::base64(std::span<const char> bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  value_begins();
  std::fputc('"', out_);
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    const char four[] = {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    std::fwrite(four, 1, 4, out_);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const unsigned v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0u);
    const char four[] = {kDigits[v >> 18], kDigits[(v >> 12) & 63], left == 2 ? kDigits[(v >> 6) & 63] : '=',
                         '='};
    std::fwrite(four, 1, 4, out_);
  }
  std::fputc('"', out_);
}

void JsonWriter::number(long long n) {
  value_begins();
  std::fprintf(out_, "%lld", n);
}

void JsonWriter::number(unsigned long long n) {
  value_begins();
  std::fprintf(out_, "%llu", n);
}

void JsonWriter::boolean(bool b) {
  value_begins();
  std::fputs(b ? "true" : "false", out_);
}

void JsonWriter::null() {
  value_begins();
  std::fputs("null", out_);
}
