#pragma once
// The error record that commands of the engine and settings return to the pages, and the redaction of
// texts that come from outside.
#include <initializer_list>
#include <string>
#include <string_view>

#include "utils/error_code.hpp"
#include "utils/json.hpp"

namespace tervia {

struct AppError {
  std::string code;
  std::string message_key;
  std::string message;
  bool retryable = false;

  // Every call site states the flag; there is no default.
  static AppError new_(ErrorCode code, std::string message_key, std::string message, bool retryable);
  // SECRET_STORE_FAILED with the key-store error text unchanged; retryable.
  static AppError secret(std::string error_text);
  // DB_OPERATION_FAILED with the database error's display text; retryable.
  static AppError database(std::string error_text);

  bool is(ErrorCode c) const { return code == error_code_text(c); }

  // "CODE: message".
  std::string display() const;
  ojson to_json() const;
  std::string to_json_text() const;

  bool operator==(const AppError&) const = default;
};

// Replaces every occurrence of `secret` (byte for byte, left to right, non-overlapping) by "[REDACTED]",
// then bounds the result to 500 characters plus "…". An empty secret redacts nothing.
std::string sanitize_external_error(std::string_view text, std::string_view secret);

// The same with several secrets, e.g. the key as stored and the key as sent (trimmed). Longer secrets are
// replaced first so that a secret containing another is never left half visible.
std::string sanitize_external_error(std::string_view text, std::initializer_list<std::string_view> secrets);

// Only the redaction step (no bound), for texts that are redacted but not bounded.
std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);

inline constexpr std::size_t kExternalTextLimit = 500;
inline constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace tervia
