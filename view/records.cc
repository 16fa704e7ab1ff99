// Decoding the chat and desk records; see records.h.
#include "view/records.h"

#include <algorithm>
#include <cstring>

#include "chat/chat.h"
#include "desk/local.h"

namespace {

// The text a record field carries, up to its first NUL, and the count of other bytes behind it.
std::string_view up_to_nul(std::string_view field, std::size_t* stray) {
  *stray = 0;
  const std::size_t end = field.find('\0');
  if (end == std::string_view::npos) return field;
  const std::string_view rest = field.substr(end);
  *stray = rest.size() - static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\0'));
  return field.substr(0, end);
}

const char* addressee(Kind kind, long type) {
  switch (kind) {
    case Kind::kChat:
      if (type == kClientLine) return "for the relay";
      if (type == kTalker1Reply) return "for talker1";
      break;
    case Kind::kQ:
      if (type == kClientLine) return "for talker3";
      if (type == kTalker3Line) return "for the relay";
      if (type == kTalker2Reply) return "for talker2";
      break;
    case Kind::kChatOrQ:
      if (type == kClientLine) return "for the relay, or talker3 on q";
      if (type == kTalker1Reply) return "for talker1";
      if (type == kTalker2Reply) return "for talker2";
      if (type == kTalker3Line) return "for the relay";
      break;
    case Kind::kDesk:
      if (type == SERVER) return "to SERVER";
      if (type == WRITER) return "to WRITER";
      if (type == EDITOR) return "to EDITOR";
      break;
    case Kind::kOther:
      return nullptr;
  }
  return "for no one of ours";
}

}  // namespace

Decoded decode(Kind kind, long type, std::string_view bytes) {
  Decoded d;
  d.to = addressee(kind, type);
  d.text = bytes;
  if (kind == Kind::kDesk && bytes.size() >= sizeof(long)) {
    d.has_sender = true;
    std::memcpy(&d.from, bytes.data(), sizeof d.from);
    d.text = up_to_nul(bytes.substr(sizeof d.from), &d.stray);
  } else if (kind == Kind::kChat || kind == Kind::kQ || kind == Kind::kChatOrQ) {
    d.text = up_to_nul(bytes, &d.stray);
  }
  return d;
}
