#pragma once
// Canonical reason phrases of HTTP status codes.
#include <cstdint>
#include <string>
#include <string_view>

namespace tervia::http {

// The reason phrase, or none for a code without one.
std::string_view canonical_reason(std::uint16_t status) noexcept;

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_line_text(std::uint16_t status);

}  // namespace tervia::http
