#pragma once
// minisign public keys and signatures, verified with OpenSSL (Ed25519, BLAKE2b-512).
//
// A public key is the two-line key file (a comment line and the Base64 of "Ed", an 8-byte key id and the
// 32-byte Ed25519 key). A signature is the four-line signature file: a comment, the Base64 of the algorithm
// ("Ed": Ed25519 over the file itself; "ED": Ed25519 over the file's BLAKE2b-512 digest), the key id and the
// 64-byte signature, the trusted comment line, and the Base64 of the global signature over the signature
// and the trusted comment. Both come Base64-encoded once more in the updater's settings and release texts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/expected.hpp"

namespace tervia::shell::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text, or its Base64 (as the settings hold it).
Expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The signature file's text, or its Base64 (as release descriptions hold it).
Expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Succeeds only when the key ids match and both the signature over `data` and the global signature verify.
Expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                            std::string_view data);

// The same over the whole content of the open file `fd` (its offset is left alone), refused above `max_bytes`.
// "ED" hashes the file in pieces; "Ed" signs the content itself, which Ed25519 needs in one piece, so the
// file is mapped rather than copied into memory.
Expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 int fd, std::uint64_t max_bytes);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_hex(const KeyId& id);

}  // namespace tervia::shell::updater
