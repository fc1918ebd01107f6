#pragma once
// Base64 as stored keys and signed update files carry it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tervia {

// Strict standard Base64: alphabet A-Z a-z 0-9 + /, length a multiple of four, "=" padding only at the end,
// unused bits zero. None for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace tervia
