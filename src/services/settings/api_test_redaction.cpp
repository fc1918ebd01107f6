/*
 * Walks a JSON value of either type recursively and replaces secrets in its strings and object
 * keys. The public overloads share one template and skip the walk when there is nothing to hide;
 * the reply function applies them to both payloads and treats the error text directly.
 */
#include "services/settings/api_test_redaction.hpp"

#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace {

template <class Json>
void redact(Json& value, std::initializer_list<std::string_view> secrets) {
  if (value.is_string()) {
    value = redact_secrets(value.template get_ref<const std::string&>(), secrets);
  } else if (value.is_array()) {
    for (auto& element : value) redact(element, secrets);
  } else if (value.is_object()) {
    // Members come out in key order; re-inserting under the redacted key lets a later one win a collision.
    std::vector<std::pair<std::string, Json>> members;
    // The object is emptied and rebuilt because a key cannot be changed in place. With secrets
    // "k1" and "k2" used as keys, both become "[REDACTED]" and the member of "k2" remains.
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
    value = Json::object();
    for (auto& [key, member] : members) {
      redact(member, secrets);
      value[redact_secrets(key, secrets)] = std::move(member);
    }
  }
}

bool any_secret(std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets)
    if (!s.empty()) return true;
  return false;
}

}  // namespace

void redact_json_value(json& value, std::initializer_list<std::string_view> secrets) {
  if (any_secret(secrets)) redact(value, secrets);
}
void redact_json_value(json& value, std::string_view secret) { redact_json_value(value, {secret}); }
void redact_json_value(ojson& value, std::initializer_list<std::string_view> secrets) {
  if (any_secret(secrets)) redact(value, secrets);
}
void redact_json_value(ojson& value, std::string_view secret) { redact_json_value(value, {secret}); }

void redact_api_test_response(ApiTestResponse& response, std::string_view secret) {
  if (secret.empty()) return;
  // For the secret " abc " both " abc " and "abc" are hidden. A secret of blanks only leaves
  // `sent` empty, which is ignored.
  const std::string_view sent = trim_view(secret);
  redact_json_value(response.raw_response, {secret, sent});
  redact_json_value(response.request_payload, {secret, sent});
  if (response.error) *response.error = redact_secrets(*response.error, {secret, sent});
}

}  // namespace tervia
