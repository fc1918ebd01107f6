#pragma once
// Decoding a whole reply body to UTF-8 by the charset of its Content-Type, with WHATWG encoding labels:
// a byte-order mark wins over the label, an unknown or missing label means UTF-8, and malformed input
// becomes U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace tervia {

// The "charset" parameter of a Content-Type value, unquoted; none when absent.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The canonical encoding name for a WHATWG label ("utf-8", "gbk", "windows-1252", ...); none when the
// label is not recognised.
std::optional<std::string> encoding_for_label(std::string_view label);

// Decodes `bytes` by the charset of `content_type` (may be empty).
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace tervia
