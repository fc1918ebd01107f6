/*
 * Plain data exchanged between the settings pages and the settings service. Incoming records come
 * from a static decode that yields either a complete record or an error text. Outgoing profiles
 * are filled from a stored row, its preset if there is one, and a look at whether a key exists,
 * then written with to_json.
 */
#pragma once
// The records of the settings pages' provider profiles: the views the pages receive, the updates and
// requests they send, and the key change inside an update. None of them ever carries a stored key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/providers.hpp"
#include "services/secrets/secret_change.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

// Trimmed copy; none when missing or blank.
std::optional<std::string> normalize_optional(const std::optional<std::string>& text);

// Used both to create and to change a profile; creating refuses a preset's id and an id that is
// already stored.
struct ProviderUpdate {
  std::string id;
  bool active = false;
  std::string model;
  std::optional<std::string> base_url;
  SecretChange secret_change;

  static Expected<ProviderUpdate, std::string> decode(const json& v);
};

struct SpeechProviderUpdate {
  std::string id;
  bool active = false;
  std::string model;
  std::optional<std::string> base_url;
  std::string voice;
  std::string audio_format;
  SecretChange secret_change;

  static Expected<SpeechProviderUpdate, std::string> decode(const json& v);
};

// Shared by the translation and speech tests; the service method called decides which kind of
// profile the id names.
struct ProviderTestRequest {
  std::string id;
  std::optional<std::string> model;

  static Expected<ProviderTestRequest, std::string> decode(const json& v);
};

struct ProviderModelsRequest {
  std::string id;

  static Expected<ProviderModelsRequest, std::string> decode(const json& v);
};

struct ProviderModelsResponse {
  std::string provider;
  std::vector<std::string> models;

  ojson to_json() const;
};

struct ProviderProfile {
  std::string id;
  std::string display_name;
  bool active = false;
  std::string model;
  std::optional<std::string> base_url;
  // True only for a non-blank stored key; a blank one counts as none.
  bool api_key_configured = false;
  std::vector<std::string> available_models;
  std::vector<ModelConfig> available_model_configs;
  // The defaults from here on fit a custom profile; a preset replaces them with its own values.
  bool supports_base_url = true;
  bool supports_custom_model = true;
  bool is_preset = false;
  bool api_key_optional = false;
  std::optional<std::string> default_base_url;

  ojson to_json() const;
};

struct ActiveProviderStatus {
  // Needs an active row and one of three things: a preset whose key is optional, a stored key or a
  // local address.
  bool configured = false;
  std::optional<ProviderProfile> profile;

  ojson to_json() const;
};

struct SpeechProviderProfile {
  std::string id;
  std::string display_name;
  bool active = false;
  std::string model;
  std::optional<std::string> base_url;
  std::string voice;
  std::string audio_format;
  bool api_key_configured = false;
  bool is_preset = false;
  bool api_key_optional = false;
  std::optional<std::string> default_base_url;
  std::string default_model;
  std::string default_voice;
  std::string default_audio_format;

  ojson to_json() const;
};

}  // namespace tervia
