// JSON strings and base64 for ipc_watch; see json.h.
#include "watch/json.h"

#include <cstdio>

#include "common/display.h"

void json_string(std::string& out, std::string_view bytes, bool escaped) {
  out += '"';
  for (std::size_t at = 0; at < bytes.size();) {
    const ShownPiece p = shown_piece(std::span(bytes.data() + at, bytes.size() - at), Escape::kQuoted);
    at += p.consumed;
    if (escaped) {
      for (std::size_t i = 0; i < p.length; ++i) {
        if (p.text[i] == '"' || p.text[i] == '\\') out += '\\';
        out += p.text[i];
      }
    } else if (p.consumed > 1 || p.length == 1) {
      out.append(p.text, p.length);  // a printable UTF-8 character or ASCII
    } else if (p.length == 2) {
      // \n \t \r \" \\ are JSON's too; \0 is not.
      out += p.text[1] == '0' ? std::string_view("\\u0000") : std::string_view(p.text, 2);
    } else {
      // \xHH: a control character, or a byte that is no UTF-8.
      const auto c = static_cast<unsigned char>(bytes[at - 1]);
      if (c < 0x80) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
      } else {
        out += "\\ufffd";
      }
    }
  }
  out += '"';
}

void json_base64(std::string& out, std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[at]) << 16 |
                       static_cast<unsigned char>(bytes[at + 1]) << 8 |
                       static_cast<unsigned char>(bytes[at + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (const std::size_t left = bytes.size() - at; left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[at]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += left == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}
