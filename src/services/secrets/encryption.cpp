/*
 * Turns a stored Base64 value back into key text: decode, split by fixed offsets, decrypt, check
 * the tag, then check that the result is UTF-8. The key arrives as a parameter, so decryption
 * itself never reads the build setting; that is parsed separately into the same optional type.
 * Each failing step ends the call with a fixed text that holds no key material.
 */
#include "services/secrets/encryption.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Gives -1 for a character that is no hex digit, so the caller must test both halves before
// shifting them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::optional<LegacyKey> built_in_legacy_key() {
#ifdef TERVIA_LEGACY_KEY_HEX
  constexpr std::string_view hex = TERVIA_LEGACY_KEY_HEX;
  static_assert(hex.size() == 64, "the legacy key must be 64 hex digits");
  LegacyKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit first: "3f" gives 3 << 4 | 15 = 63.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
#else
  (void)hex_value;
  return std::nullopt;
#endif
}

Expected<std::string, std::string> decrypt_api_key(std::string_view stored, const std::optional<LegacyKey>& key) {
  auto data = decode_base64_strict(stored);
  if (!data) return unexpected(std::string("Base64 decode failed"));
  if (data->size() < kNonceBytes) return unexpected(std::string("Invalid data length"));

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // A missing key is reported only here, so a malformed value gets its Base64 or length error even
  // when no key is configured.
  if (!key || !ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1)
    return unexpected(std::string("Failed to create key"));

  const std::size_t rest = data->size() - kNonceBytes;
  // Must come before the subtraction below, which would wrap around on an unsigned size. With 40
  // decoded bytes, rest is 28, the ciphertext takes 12 and the tag starts at offset 24.
  if (rest < kTagBytes) return unexpected(std::string("Decryption failed"));
  const std::uint8_t* nonce = data->data();
  const std::uint8_t* cipher = nonce + kNonceBytes;
  const std::size_t cipher_len = rest - kTagBytes;
  std::vector<std::uint8_t> tag(cipher + cipher_len, cipher + rest);

  std::string plain(cipher_len, '\0');
  int len = 0;
  int final_len = 0;
  // The order matters: the nonce length was set above, before the nonce is passed in, and the tag
  // must be set before the final call, which compares it. Until that call succeeds, `plain` holds
  // unauthenticated bytes, hence the wipe on failure.
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                        static_cast<int>(cipher_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return unexpected(std::string("Decryption failed"));
  }
  plain.resize(static_cast<std::size_t>(len + final_len));
  if (!is_valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return unexpected(std::string("Invalid UTF-8"));
  }
  return plain;
}

}  // namespace tervia
