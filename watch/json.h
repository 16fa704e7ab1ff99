// The JSON pieces ipc_watch writes: strings of outside bytes, as ipc_peek --json shows them, and
// base64 for the bytes themselves. Appended to a line under construction, so that each event
// reaches its reader whole, in one write.
#pragma once

#include <string>
#include <string_view>

// `bytes` as a JSON string: the text as it reads (a byte that is no UTF-8 becomes U+FFFD), or,
// with `escaped`, its escaped form as the text lines show it.
void json_string(std::string& out, std::string_view bytes, bool escaped);
// `bytes` in base64 (RFC 4648, padded), between quotes: every byte, whatever it is.
void json_base64(std::string& out, std::string_view bytes);
