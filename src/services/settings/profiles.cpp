/*
 * Turns JSON from the settings pages into typed records, and the views built from stored rows back
 * into JSON. Each decode opens the value with its list of field names and then reads the fields in
 * turn; the first failure returns its text, so a half-filled record never reaches the caller.
 * Texts are kept exactly as sent: trimming and the checks for blanks come later, when a record is
 * used.
 */
#include "services/settings/profiles.hpp"

#include "utils/args.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

// Missing values are written as null, so the field is present in the output either way.
ojson optional_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

}  // namespace

std::optional<std::string> normalize_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = trim_view(*text);
  // Blank text and a missing value become the same none, which lets callers fall back to a
  // preset's address with one test.
  if (trimmed.empty()) return std::nullopt;
  // Copied, because the trimmed view still points into the caller's text.
  return std::string(trimmed);
}

Expected<ProviderUpdate, std::string> ProviderUpdate::decode(const json& v) {
  // Keep this list in step with the reads below: a new field needs an entry in both.
  static constexpr std::string_view fields[] = {"id", "active", "model", "base_url", "secret_change"};
  const auto r = TRY(RecordReader::open(v, "ProviderUpdate", fields));
  ProviderUpdate u;
  u.id = TRY(r.required<std::string>("id"));
  u.active = TRY(r.required<bool>("active"));
  u.model = TRY(r.required<std::string>("model"));
  // A blank address decodes as blank text here; it becomes none only when the record to store is
  // prepared.
  u.base_url = TRY(r.optional<std::string>("base_url"));
  u.secret_change = TRY(r.required<SecretChange>("secret_change"));
  return u;
}

Expected<SpeechProviderUpdate, std::string> SpeechProviderUpdate::decode(const json& v) {
  static constexpr std::string_view fields[] = {"id",    "active",       "model",        "base_url",
                                                "voice", "audio_format", "secret_change"};
  const auto r = TRY(RecordReader::open(v, "SpeechProviderUpdate", fields));
  SpeechProviderUpdate u;
  u.id = TRY(r.required<std::string>("id"));
  u.active = TRY(r.required<bool>("active"));
  u.model = TRY(r.required<std::string>("model"));
  u.base_url = TRY(r.optional<std::string>("base_url"));
  u.voice = TRY(r.required<std::string>("voice"));
  // The field must be present but may be blank, unlike voice, whose blank text is refused when the
  // update is checked.
  u.audio_format = TRY(r.required<std::string>("audio_format"));
  u.secret_change = TRY(r.required<SecretChange>("secret_change"));
  return u;
}

Expected<ProviderTestRequest, std::string> ProviderTestRequest::decode(const json& v) {
  static constexpr std::string_view fields[] = {"id", "model"};
  const auto r = TRY(RecordReader::open(v, "ProviderTestRequest", fields));
  ProviderTestRequest q;
  q.id = TRY(r.required<std::string>("id"));
  // With no model, or a blank one, the test runs with the model stored for the profile.
  q.model = TRY(r.optional<std::string>("model"));
  return q;
}

Expected<ProviderModelsRequest, std::string> ProviderModelsRequest::decode(const json& v) {
  static constexpr std::string_view fields[] = {"id"};
  const auto r = TRY(RecordReader::open(v, "ProviderModelsRequest", fields));
  ProviderModelsRequest q;
  q.id = TRY(r.required<std::string>("id"));
  return q;
}

ojson ProviderModelsResponse::to_json() const {
  ojson j = ojson::object();
  j["provider"] = provider;
  j["models"] = models;
  return j;
}

ojson ProviderProfile::to_json() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["display_name"] = display_name;
  j["active"] = active;
  j["model"] = model;
  // This is the address in effect, which may already be the preset's default; default_base_url
  // below is the preset's own, whatever the row holds.
  j["base_url"] = optional_text(base_url);
  j["api_key_configured"] = api_key_configured;
  j["available_models"] = available_models;
  ojson configs = ojson::array();
  for (const auto& c : available_model_configs) configs.push_back(c.to_json());
  j["available_model_configs"] = std::move(configs);
  j["supports_base_url"] = supports_base_url;
  j["supports_custom_model"] = supports_custom_model;
  j["is_preset"] = is_preset;
  j["api_key_optional"] = api_key_optional;
  j["default_base_url"] = optional_text(default_base_url);
  return j;
}

ojson ActiveProviderStatus::to_json() const {
  ojson j = ojson::object();
  j["configured"] = configured;
  // Null when no provider is active. A profile can also come with configured false, for example an
  // active remote one whose key has since gone missing.
  j["profile"] = profile ? profile->to_json() : ojson(nullptr);
  return j;
}

ojson SpeechProviderProfile::to_json() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["display_name"] = display_name;
  j["active"] = active;
  j["model"] = model;
  j["base_url"] = optional_text(base_url);
  j["voice"] = voice;
  j["audio_format"] = audio_format;
  j["api_key_configured"] = api_key_configured;
  j["is_preset"] = is_preset;
  j["api_key_optional"] = api_key_optional;
  j["default_base_url"] = optional_text(default_base_url);
  // For a custom profile the default model and voice are empty strings rather than null, while its
  // default address is null.
  j["default_model"] = default_model;
  j["default_voice"] = default_voice;
  j["default_audio_format"] = default_audio_format;
  return j;
}

}  // namespace tervia
