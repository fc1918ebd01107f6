// Stored API keys of earlier versions: strict Base64 and decryption of any stored text; a value made by the
// earlier versions' scheme decrypts back to its plain text.
#include "fuzz_support.hpp"
#include "services/secrets/encryption.hpp"
#include "support/legacy_cipher.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervia;
  const std::string_view input = fuzz::as_view(data, size);
  static const LegacyKey key = test::test_legacy_key();

  if (auto bytes = decode_base64_strict(input)) {
    const std::string round(bytes->begin(), bytes->end());
    FUZZ_CHECK(test::base64(round) == input);
  }
  auto plain = decrypt_api_key(input, key);
  if (plain) FUZZ_CHECK(is_valid_utf8(*plain));
  (void)decrypt_api_key(input, std::nullopt);

  if (is_valid_utf8(input)) {
    auto back = decrypt_api_key(test::encrypt_legacy(input, key), key);
    FUZZ_CHECK(back.has_value() && *back == input);
  }
  return 0;
}
