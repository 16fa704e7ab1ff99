// How the bytes of a message or a segment are written in JSON: as text a reader reads (lossy
// where a byte is no UTF-8), as base64 (every byte kept), or both; each only where it is asked.
#pragma once

enum class Encoding { kText, kBase64, kBoth };
