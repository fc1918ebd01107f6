/*
 * Builds encrypted test values with OpenSSL: encrypt_legacy runs AES-256-GCM, joins nonce,
 * ciphertext and tag into one byte string and passes it to base64. The same text, key and nonce
 * give the same output, so tests can rely on repeatable values.
 */
#include "support/legacy_cipher.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

namespace tervia::test {

LegacyKey test_legacy_key() {
  LegacyKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

std::string base64(std::string_view bytes) {
  // One byte more than the encoded length, because EVP_EncodeBlock also writes a terminating NUL:
  // 4 input bytes give 4 * 2 + 1 = 9, of which the resize keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string encrypt_legacy(std::string_view plain, const LegacyKey& key, const std::array<std::uint8_t, 12>& nonce) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> cipher(plain.size() + 16);
  int len = 0;
  int fin = 0;
  unsigned char tag[16];
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, cipher.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, cipher.data() + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  // Freed before the check, so the throw below cannot leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("encryption failed");
  std::string raw(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  raw.append(reinterpret_cast<const char*>(cipher.data()), static_cast<std::size_t>(len + fin));
  raw.append(reinterpret_cast<const char*>(tag), 16);
  return base64(raw);
}

}  // namespace tervia::test
