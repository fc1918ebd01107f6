#pragma once
// Makes stored values the way earlier versions wrote API keys (tests bring their own key).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/secrets/encryption.hpp"

namespace tervia::test {

// A fixed test key (never a real one).
LegacyKey test_legacy_key();

// Base64 of nonce || AES-256-GCM(plain) || tag.
std::string encrypt_legacy(std::string_view plain, const LegacyKey& key,
                           const std::array<std::uint8_t, 12>& nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace tervia::test
