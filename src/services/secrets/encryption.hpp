#pragma once
// Decryption of API keys that earlier versions stored in the database: standard Base64 (padding required,
// nothing else allowed) of a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag. The key is a
// build setting (none by default); without it no stored value can be decrypted.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/expected.hpp"

namespace tervia {

using LegacyKey = std::array<std::uint8_t, 32>;

// The key configured when the program was built, or none.
std::optional<LegacyKey> built_in_legacy_key();

// The stored value decrypted to the key text, or one of "Base64 decode failed", "Invalid data length",
// "Failed to create key" (also: no key configured), "Decryption failed", "Invalid UTF-8".
Expected<std::string, std::string> decrypt_api_key(std::string_view stored, const std::optional<LegacyKey>& key);

}  // namespace tervia
