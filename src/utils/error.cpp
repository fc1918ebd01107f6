/*
 * Builds error records that carry their code as text, and strips secrets from outside text. The
 * named factories go through new_, and to_json_text serialises what to_json builds. Both
 * sanitize_external_error overloads redact first and bound second, since cutting first could leave
 * part of a secret that no longer matches.
 */
#include "utils/error.hpp"

#include <algorithm>
#include <vector>

#include "utils/text.hpp"

namespace tervia {

AppError AppError::new_(ErrorCode code, std::string message_key, std::string message, bool retryable) {
  return AppError{std::string(error_code_text(code)), std::move(message_key), std::move(message), retryable};
}

AppError AppError::secret(std::string error_text) {
  return new_(ErrorCode::SecretStoreFailed, "errors.secretStore", std::move(error_text), true);
}

AppError AppError::database(std::string error_text) {
  return new_(ErrorCode::DbOperationFailed, "errors.database", std::move(error_text), true);
}

std::string AppError::display() const { return code + ": " + message; }

ojson AppError::to_json() const {
  ojson j = ojson::object();
  j["code"] = code;
  j["message_key"] = message_key;
  j["message"] = message;
  j["retryable"] = retryable;
  return j;
}

std::string AppError::to_json_text() const { return dump_json(to_json()); }

std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::vector<std::string_view> ordered;
  // Empty entries are dropped, as they name nothing to replace, and duplicates would only repeat a
  // finished pass.
  for (auto s : secrets)
    if (!s.empty() && std::find(ordered.begin(), ordered.end(), s) == ordered.end()) ordered.push_back(s);
  // With abc and abcdef, replacing abc first would turn abcdef into [REDACTED]def.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (auto s : ordered) out = replace_all(out, s, kRedacted);
  return out;
}

std::string sanitize_external_error(std::string_view text, std::string_view secret) {
  return bound_chars(replace_all(text, secret, kRedacted), kExternalTextLimit);
}

std::string sanitize_external_error(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return bound_chars(redact_secrets(text, secrets), kExternalTextLimit);
}

}  // namespace tervia
