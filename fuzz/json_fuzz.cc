// Fuzz target: the JSON writer, driven through any sequence of its calls that makes a
// document. Every document parses (strictly), is valid UTF-8, and gives back what was written:
// each text as it reads, each escaped text decoding back to its bytes, each base64 to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/display.h"
#include "fuzz/check.h"
#include "fuzz/json_check.h"
#include "view/json.h"

namespace {

// What the reader must find: a tree like the parsed one, where each string says how it was
// written, so that it can be checked the way its form promises.
struct Want {
  enum class Form { kText, kEscaped, kBase64, kOther };
  fuzz::Json::Type type = fuzz::Json::Type::kNull;
  Form form = Form::kOther;
  std::string value;  // the bytes written, a number's text, "true" or "false"
  std::vector<std::string> names;
  std::vector<Want> items;  // an array's items or an object's values
};

std::string quoted_form(std::string_view bytes) {
  return fuzz::written(
      [&](std::FILE* out) { put_shown(out, std::span(bytes.data(), bytes.size()), Escape::kQuoted); });
}

void check(const fuzz::Json& got, const Want& want) {
  fuzz::require(got.type == want.type, "a value of another type");
  switch (want.type) {
    case fuzz::Json::Type::kObject:
      fuzz::require(got.names == want.names && got.items.size() == want.items.size(),
                    "an object of other members");
      for (std::size_t i = 0; i < want.items.size(); ++i) check(got.items[i], want.items[i]);
      break;
    case fuzz::Json::Type::kArray:
      fuzz::require(got.items.size() == want.items.size(), "an array of other items");
      for (std::size_t i = 0; i < want.items.size(); ++i) check(got.items[i], want.items[i]);
      break;
    case fuzz::Json::Type::kBool:
      fuzz::require((got.boolean ? "true" : "false") == want.value, "another truth");
      break;
    case fuzz::Json::Type::kNumber:
      fuzz::require(got.text == want.value, "another number", got.text);
      break;
    case fuzz::Json::Type::kString:
      if (want.form == Want::Form::kText) {
        fuzz::require(got.text == fuzz::as_read(quoted_form(want.value)), "a text that reads otherwise",
                      got.text);
      } else if (want.form == Want::Form::kEscaped) {
        const auto back = fuzz::unquote(got.text);
        fuzz::require(back && *back == want.value, "an escaped text that does not decode back", got.text);
      } else {
        fuzz::require(fuzz::from_base64(got.text) == want.value, "base64 that does not decode back",
                      got.text);
      }
      break;
    case fuzz::Json::Type::kNull:
      break;
  }
}

// Reads the calls to make from the input, a byte or a few at a time.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  unsigned byte() { return more() ? data_[at_++] : 0; }
  std::string bytes() {
    const std::size_t n = std::min<std::size_t>(byte(), size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  unsigned long long word() {
    unsigned long long v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kNames[] = {"text", "escaped", "bytes", "", "a b", "key_file"};
  char* text = nullptr;
  std::size_t text_size = 0;
  std::FILE* out = open_memstream(&text, &text_size);
  fuzz::require(out != nullptr, "open_memstream");
  JsonWriter json(out);
  Want root;
  root.type = fuzz::Json::Type::kArray;
  std::vector<Want*> open = {&root};  // the containers open, innermost last
  bool named = false;                 // a member's name was written, its value not yet
  json.begin_array();

  Input in(data, size);
  while (in.more()) {
    const unsigned op = in.byte();
    Want* top = open.back();
    const bool object = top->type == fuzz::Json::Type::kObject;
    if (op % 11 == 2) {  // end the innermost container, or name a member and leave it unvalued
      if (object && !named && op / 11 % 2 == 0) {
        json.key(kNames[op / 22 % std::size(kNames)]);
        top->names.emplace_back(kNames[op / 22 % std::size(kNames)]);
        named = true;
        continue;
      }
      if (open.size() == 1 || named) continue;
      if (object) {
        json.end_object();
      } else {
        json.end_array();
      }
      open.pop_back();
      continue;
    }
    if (object && !named) {
      json.key(kNames[op / 11 % std::size(kNames)]);
      top->names.emplace_back(kNames[op / 11 % std::size(kNames)]);
    }
    named = false;
    Want w;
    switch (op % 11) {
      case 0:
      case 1:
        w.type = op % 11 == 0 ? fuzz::Json::Type::kObject : fuzz::Json::Type::kArray;
        if (open.size() >= 64) {
          w.type = fuzz::Json::Type::kNull;
          json.null();
        } else if (op % 11 == 0) {
          json.begin_object();
        } else {
          json.begin_array();
        }
        break;
      case 3:
        w = {fuzz::Json::Type::kString, Want::Form::kText, in.bytes(), {}, {}};
        json.string(w.value);
        break;
      case 4:
        w = {fuzz::Json::Type::kString, Want::Form::kEscaped, in.bytes(), {}, {}};
        json.escaped(w.value);
        break;
      case 5:
        w = {fuzz::Json::Type::kString, Want::Form::kBase64, in.bytes(), {}, {}};
        json.base64(std::span(w.value.data(), w.value.size()));
        break;
      case 6: {
        const auto n = static_cast<long long>(in.word());
        w = {fuzz::Json::Type::kNumber, Want::Form::kOther, std::to_string(n), {}, {}};
        json.number(n);
        break;
      }
      case 7: {
        const unsigned long long n = in.word();
        w = {fuzz::Json::Type::kNumber, Want::Form::kOther, std::to_string(n), {}, {}};
        json.number(n);
        break;
      }
      case 8:
        w = {fuzz::Json::Type::kBool, Want::Form::kOther, op / 11 % 2 == 0 ? "true" : "false", {}, {}};
        json.boolean(w.value == "true");
        break;
      default:
        w.type = fuzz::Json::Type::kNull;
        json.null();
        break;
    }
    top->items.push_back(std::move(w));
    Want* added = &top->items.back();
    if (added->type == fuzz::Json::Type::kObject || added->type == fuzz::Json::Type::kArray)
      open.push_back(added);
  }
  // A member left without its value is null once everything open is closed.
  if (named) open.back()->items.emplace_back();
  json.close_all();
  fuzz::require(json.depth() == 0, "close_all left a container open");
  json.flush();
  std::fclose(out);
  const std::string document(text, text_size);
  std::free(text);

  std::string why;
  const auto parsed = fuzz::parse_json(document, &why);
  if (!parsed) fuzz::fail(("the document does not parse: " + why).c_str(), document);
  check(*parsed, root);
  return 0;
}
