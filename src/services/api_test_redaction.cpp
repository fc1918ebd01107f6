/*
 * Redacts secrets throughout a JSON value in place, in strings and object keys at any depth;
 * numbers, booleans and nulls stay as they are.
 */
#include "services/api_test_redaction.hpp"

#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace tervia {

namespace {

void redact(json& value, std::initializer_list<std::string_view> secrets) {
  if (value.is_string()) {
    value = redact_secrets(value.get_ref<const std::string&>(), secrets);
  } else if (value.is_array()) {
    for (auto& element : value) redact(element, secrets);
  } else if (value.is_object()) {
    // Members come out in key order; re-inserting under the redacted key lets a later one win a collision.
    std::vector<std::pair<std::string, json>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
    // A key cannot be changed in place, so the members are moved out first and the object is
    // rebuilt from empty.
    value = json::object();
    for (auto& [key, member] : members) {
      redact(member, secrets);
      value[redact_secrets(key, secrets)] = std::move(member);
    }
  }
}

}  // namespace

void redact_json_value(json& value, std::initializer_list<std::string_view> secrets) {
  bool any = false;
  // Without a non-empty secret the value is left untouched and no object is rebuilt.
  for (auto s : secrets) any = any || !s.empty();
  if (any) redact(value, secrets);
}

void redact_json_value(json& value, std::string_view secret) { redact_json_value(value, {secret}); }

}  // namespace tervia
