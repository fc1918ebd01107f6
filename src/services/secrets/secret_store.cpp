/*
 * Builds the account names and supplies the check that a written key can be read back.
 */
#include "services/secrets/secret_store.hpp"

#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {
constexpr std::string_view kMissingAfterWrite = "the item just written was not found in the secret store";
}  // namespace

// The prefixes keep equal ids apart: " a " gives "translation-provider:a" here and
// "speech-provider:a" below.
std::string provider_account(std::string_view id) { return "translation-provider:" + trim(id); }
std::string speech_account(std::string_view id) { return "speech-provider:" + trim(id); }

// An error after the write does not undo it, so the item may already hold the new value.
SecretStatus write_and_verify(const std::function<SecretStatus()>& write, const std::function<SecretResult()>& read,
                              std::string_view value) {
  TRY(write());
  const std::optional<std::string> back = TRY(read());
  if (!back) return unexpected(std::string(kMissingAfterWrite));
  if (*back != value) return unexpected(std::string(kSecretVerifyFailed));
  return {};
}

}  // namespace tervia
