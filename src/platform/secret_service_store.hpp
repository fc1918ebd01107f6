#pragma once
// The key store on the desktop's Secret Service (libsecret).
#include <memory>
#include <string>
#include <string_view>

#include "services/secrets/secret_store.hpp"
#include "utils/expected.hpp"

namespace tervia {

// Items of the Secret Service's default collection with the string attributes `service` (this application)
// and `account`. Stateless: every operation looks the item up afresh.
class SystemSecretStore final : public SecretStore {
 public:
  SecretResult get(std::string_view account) override;
  SecretStatus set(std::string_view account, std::string_view value) override;
  SecretStatus remove(std::string_view account) override;
};

// Reaches the Secret Service (no write, no unlock prompt) and returns the shared store, or
// "系统安全存储不可用: {error}".
Expected<std::shared_ptr<SecretStore>, std::string> runtime_secret_store();

}  // namespace tervia
