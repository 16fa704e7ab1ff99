// A small strict JSON parser for the fuzz targets: the grammar of RFC 8259 and nothing more
// (no trailing comma, no leading zero, no raw control character or invalid UTF-8 in a string,
// no lone surrogate escape), with strings decoded, so that a target can compare what a reader
// gets back with what was written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;                // a number as written, or a string decoded to UTF-8
  std::vector<Json> items;         // an array's items, or an object's values
  std::vector<std::string> names;  // an object's member names, in the order of its values

  // The member named `name`, or nullptr.
  const Json* find(std::string_view name) const;
};

// The document `text`, or nothing, with the reason and where in `why`.
std::optional<Json> parse_json(std::string_view text, std::string* why);

// The bytes of the base64 `text`, strictly read (padding only at its end); fails the target on
// anything else.
std::string from_base64(std::string_view text);

}  // namespace fuzz
