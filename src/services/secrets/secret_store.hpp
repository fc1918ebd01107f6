#pragma once
// The key store: API keys live in the system's key store, one item per provider profile, never in the
// database and never in a plain file. Every call blocks its thread while the store answers:
// never call it on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/expected.hpp"

namespace tervia {

inline constexpr std::string_view kSecretServiceName = "com.pelnor.tervia-translator";
inline constexpr std::string_view kSecretVerifyFailed = "系统安全存储写入校验失败";
// A read whose item stays locked: the user declined to unlock the keyring, or no unlock prompt could run.
inline constexpr std::string_view kSecretStoreLocked = "系统安全存储已锁定: 密钥环未能解锁";

using SecretResult = Expected<std::optional<std::string>, std::string>;
using SecretStatus = Expected<void, std::string>;

// Keys by account. Errors are the store's own texts.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text unchanged, or none when no item exists (not an error). An item that exists but stays
  // locked is an error (kSecretStoreLocked), never "none".
  virtual SecretResult get(std::string_view account) = 0;
  // Creates or replaces the item, then reads it back and compares byte for byte.
  virtual SecretStatus set(std::string_view account, std::string_view value) = 0;
  // Deletes the item; a missing item is success. (The operation the interface calls "delete".)
  virtual SecretStatus remove(std::string_view account) = 0;
};

// "translation-provider:" / "speech-provider:" followed by the White_Space-trimmed id.
std::string provider_account(std::string_view id);
std::string speech_account(std::string_view id);

// The write-then-verify step shared by every store: `write`, then `read` back; a missing item or a failed
// read gives the read's text, a different value gives "系统安全存储写入校验失败".
SecretStatus write_and_verify(const std::function<SecretStatus()>& write, const std::function<SecretResult()>& read,
                              std::string_view value);

}  // namespace tervia
