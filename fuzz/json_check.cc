// The strict JSON parser; see json_check.h.
#include "fuzz/json_check.h"

#include <utility>

#include "fuzz/check.h"

namespace fuzz {

const Json* Json::find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &items[i];
  }
  return nullptr;
}

namespace {

// Deeper than any document the writer is asked for: a bound, so the parser's stack is too.
constexpr int kDeepest = 256;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Json> document(std::string* why) {
    if (!code_points(text_).has_value()) {
      *why = "the document is no UTF-8";
      return std::nullopt;
    }
    Json value;
    space();
    const bool ok = parse_value(&value, 0) && (space(), at_ == text_.size());
    if (!ok) {
      *why = (why_ != nullptr ? why_ : "text after the document") + std::string(" at byte ") +
             std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

 private:
  bool error(const char* why) {
    if (why_ == nullptr) why_ = why;
    return false;
  }
  bool more() const { return at_ < text_.size(); }
  char peek() const { return more() ? text_[at_] : '\0'; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return error("not a value");
    at_ += word.size();
    return true;
  }

  bool parse_value(Json* v, int depth) {
    if (depth > kDeepest) return error("too deep");
    switch (peek()) {
      case '{':
        return parse_object(v, depth);
      case '[':
        return parse_array(v, depth);
      case '"':
        v->type = Json::Type::kString;
        return parse_string(&v->text);
      case 't':
        v->type = Json::Type::kBool;
        v->boolean = true;
        return literal("true");
      case 'f':
        v->type = Json::Type::kBool;
        return literal("false");
      case 'n':
        v->type = Json::Type::kNull;
        return literal("null");
      default:
        v->type = Json::Type::kNumber;
        return parse_number(&v->text);
    }
  }

  bool parse_object(Json* v, int depth) {
    v->type = Json::Type::kObject;
    ++at_;
    space();
    if (peek() == '}') return ++at_, true;
    for (;;) {
      std::string key;
      if (peek() != '"' || !parse_string(&key)) return error("no member name");
      space();
      if (peek() != ':') return error("no colon");
      ++at_;
      space();
      Json value;
      if (!parse_value(&value, depth + 1)) return false;
      v->names.push_back(std::move(key));
      v->items.push_back(std::move(value));
      space();
      if (peek() == '}') return ++at_, true;
      if (peek() != ',') return error("no comma or end of object");
      ++at_;
      space();
    }
  }

  bool parse_array(Json* v, int depth) {
    v->type = Json::Type::kArray;
    ++at_;
    space();
    if (peek() == ']') return ++at_, true;
    for (;;) {
      Json item;
      if (!parse_value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      space();
      if (peek() == ']') return ++at_, true;
      if (peek() != ',') return error("no comma or end of array");
      ++at_;
      space();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(std::string* out) {
    const std::size_t from = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (digit(peek())) {
      while (digit(peek())) ++at_;
    } else {
      return error("not a value");
    }
    if (peek() == '.') {
      ++at_;
      if (!digit(peek())) return error("no digit after the point");
      while (digit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digit(peek())) return error("no digit in the exponent");
      while (digit(peek())) ++at_;
    }
    *out = std::string(text_.substr(from, at_ - from));
    return true;
  }

  bool hex4(unsigned* value) {
    *value = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      const char c = peek();
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a') + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A') + 10;
      } else {
        return error("a \\u escape without four hex digits");
      }
      *value = *value << 4 | d;
    }
    return true;
  }

  static void put_utf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xe0 | cp >> 12);
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | cp >> 18);
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  bool parse_string(std::string* out) {
    ++at_;
    while (more() && peek() != '"') {
      const char c = peek();
      if (static_cast<unsigned char>(c) < 0x20) return error("a raw control character in a string");
      if (c != '\\') {
        *out += c;
        ++at_;
        continue;
      }
      ++at_;
      const char e = peek();
      ++at_;
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return error("a lone low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            unsigned low = 0;
            if (text_.substr(at_, 2) != "\\u") return error("a lone high surrogate");
            at_ += 2;
            if (!hex4(&low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return error("a high surrogate without its low one");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          put_utf8(cp, out);
          break;
        }
        default:
          return error("an unknown escape");
      }
    }
    if (!more()) return error("an unterminated string");
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  const char* why_ = nullptr;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* why) { return Parser(text).document(why); }

std::string from_base64(std::string_view text) {
  static const std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  fuzz::require(text.size() % 4 == 0, "base64 of a length not a multiple of four", text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const bool last = i + 4 == text.size();
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      const std::size_t d = kDigits.find(c);
      fuzz::require(d != std::string_view::npos && pad == 0, "a character that is no base64", text);
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace fuzz
