// Trying a stored speech profile with one real speech request, and fetching its model list. Both only read.
#include "config/providers.hpp"
#include "services/ai/exchange.hpp"
#include "services/api_test_redaction.hpp"
#include "services/profile_changes.hpp"
#include "services/secrets.hpp"
#include "services/settings_service.hpp"
#include "services/speech.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace settings_repo = repo::settings;

namespace {

// The stored speech row for the trimmed id, whether it is the preset, its key (empty when none) and its
// base URL (the row's, else the preset's default).
struct StoredSpeechProfile {
  settings_repo::SpeechProviderRecord row;
  const SpeechProviderPreset* preset = nullptr;
  std::string api_key;
  std::optional<std::string> base_url;
};

Expected<StoredSpeechProfile, AppError> load_speech_profile(const SettingsService& service, std::string_view raw_id) {
  auto row = settings_repo::get_speech_provider(service.db_pool(), trim_view(raw_id));
  if (!row) return unexpected(AppError::database(row.error().text()));
  if (!*row) return unexpected(invalid_provider_config("语音服务商不存在"));
  StoredSpeechProfile p;
  p.row = std::move(**row);
  if (p.row.provider_name == SPEECH_PROVIDER_PRESET.id) p.preset = &SPEECH_PROVIDER_PRESET;
  auto key = service.read_key(speech_account(p.row.provider_name));
  if (!key) return unexpected(std::move(key).error());
  p.api_key = key->value_or(std::string());
  p.base_url = p.row.base_url;
  if (!p.base_url && p.preset) p.base_url = std::string(p.preset->default_base_url);
  return p;
}

std::optional<std::string_view> preset_value(const SpeechProviderPreset* preset,
                                             std::string_view SpeechProviderPreset::*field) {
  if (!preset) return std::nullopt;
  return preset->*field;
}

}  // namespace

ApiTestResponse speech_test_response(const SpeechRequestDebug& debug, std::string provider, std::string model) {
  ApiTestResponse out;
  out.success = debug.success;
  out.status_code = debug.status;
  out.response_time_ms = debug.elapsed_ms;
  out.raw_response = debug.response_json ? payload_of(*debug.response_json) : ojson(nullptr);
  out.request_payload = payload_of(debug.request_payload);
  out.error = debug.error;
  out.provider = std::move(provider);
  out.model = std::move(model);
  return out;
}

Expected<ApiTestResponse, AppError> SettingsService::test_speech_provider_profile(
    const ProviderTestRequest& request) const {
  auto profile = load_speech_profile(*this, request.id);
  if (!profile) return unexpected(std::move(profile).error());
  if (auto valid = validate_base_url(profile->base_url); !valid) return unexpected(std::move(valid).error());

  SpeechProviderConfig config;
  config.provider = profile->row.provider_name;
  config.api_key = profile->api_key;
  // A request model is passed on untrimmed (the request trims what it sends); else the stored one as stored.
  config.model = (request.model && !is_blank(*request.model)) ? *request.model : profile->row.model;
  config.voice = value_or_default(profile->row.voice, preset_value(profile->preset, &SpeechProviderPreset::default_voice));
  config.audio_format = value_or_default(profile->row.audio_format,
                                         preset_value(profile->preset, &SpeechProviderPreset::default_audio_format));
  config.base_url = profile->base_url;

  // No key rule and no further checks: blanks fall back to the request's own defaults.
  SpeechRequestDebug debug = synthesize_openai_speech(config, kSpeechTestSentence);
  ApiTestResponse response = speech_test_response(debug, config.provider, config.model);
  redact_api_test_response(response, profile->api_key);
  return response;
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_speech_provider_models(
    const ProviderModelsRequest& request) const {
  auto profile = load_speech_profile(*this, request.id);
  if (!profile) return unexpected(std::move(profile).error());
  ProviderConfig config;
  config.provider = profile->row.provider_name;
  config.api_key = profile->api_key;
  config.model = profile->row.model;
  config.base_url = profile->base_url;
  return list_models_of(std::move(config));
}

}  // namespace tervia
