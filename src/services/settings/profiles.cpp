#include "services/settings/profiles.hpp"

#include "utils/args.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace {

ojson optional_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Reads one required member into `out`; false (with the error stored) on failure.
template <class T>
bool take(const RecordReader& r, std::string_view key, T& out, std::string& error) {
  auto v = r.required<T>(key);
  if (!v) {
    error = std::move(v).error();
    return false;
  }
  out = std::move(*v);
  return true;
}

template <class T>
bool take_optional(const RecordReader& r, std::string_view key, std::optional<T>& out, std::string& error) {
  auto v = r.optional<T>(key);
  if (!v) {
    error = std::move(v).error();
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace

std::optional<std::string> normalize_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = trim_view(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Expected<SecretChange, std::string> SecretChange::decode(const json& v) {
  const json* action = nullptr;
  const json* value = nullptr;
  if (v.is_object()) {
    auto a = v.find("action");
    if (a != v.end()) action = &*a;
    auto c = v.find("value");
    if (c != v.end()) value = &*c;
    if (!action) return unexpected(std::string("missing field `action`"));
  } else if (v.is_array()) {
    if (v.empty()) return unexpected(std::string("invalid length 0, expected adjacently tagged enum SecretChange"));
    if (v.size() > 2) return unexpected("invalid length " + std::to_string(v.size()) + ", expected adjacently tagged enum SecretChange");
    action = &v[0];
    if (v.size() == 2) value = &v[1];
  } else {
    return unexpected("invalid type: " + describe_json(v) + ", expected adjacently tagged enum SecretChange");
  }
  auto name = decode_string(*action);
  if (!name) return unexpected(std::move(name).error());
  auto unit_content = [&]() -> Expected<void, std::string> {
    if (value && !value->is_null()) return unexpected("invalid type: " + describe_json(*value) + ", expected unit");
    return {};
  };
  if (*name == "unchanged" || *name == "clear") {
    if (auto u = unit_content(); !u) return unexpected(std::move(u).error());
    return *name == "clear" ? SecretChange::clear() : SecretChange::unchanged();
  }
  if (*name == "replace") {
    if (!value) return unexpected(std::string("missing field `value`"));
    auto text = decode_string(*value);
    if (!text) return unexpected(std::move(text).error());
    return SecretChange::replace(std::move(*text));
  }
  return unexpected("unknown variant `" + *name + "`, expected one of `unchanged`, `replace`, `clear`");
}

Expected<ProviderUpdate, std::string> ProviderUpdate::decode(const json& v) {
  static constexpr std::string_view fields[] = {"id", "active", "model", "base_url", "secret_change"};
  auto r = RecordReader::open(v, "ProviderUpdate", fields);
  if (!r) return unexpected(std::move(r).error());
  ProviderUpdate u;
  std::string e;
  if (!take(*r, "id", u.id, e) || !take(*r, "active", u.active, e) || !take(*r, "model", u.model, e) ||
      !take_optional(*r, "base_url", u.base_url, e) || !take(*r, "secret_change", u.secret_change, e))
    return unexpected(std::move(e));
  return u;
}

Expected<SpeechProviderUpdate, std::string> SpeechProviderUpdate::decode(const json& v) {
  static constexpr std::string_view fields[] = {"id",    "active",       "model",        "base_url",
                                                "voice", "audio_format", "secret_change"};
  auto r = RecordReader::open(v, "SpeechProviderUpdate", fields);
  if (!r) return unexpected(std::move(r).error());
  SpeechProviderUpdate u;
  std::string e;
  if (!take(*r, "id", u.id, e) || !take(*r, "active", u.active, e) || !take(*r, "model", u.model, e) ||
      !take_optional(*r, "base_url", u.base_url, e) || !take(*r, "voice", u.voice, e) ||
      !take(*r, "audio_format", u.audio_format, e) || !take(*r, "secret_change", u.secret_change, e))
    return unexpected(std::move(e));
  return u;
}

Expected<ProviderTestRequest, std::string> ProviderTestRequest::decode(const json& v) {
  static constexpr std::string_view fields[] = {"id", "model"};
  auto r = RecordReader::open(v, "ProviderTestRequest", fields);
  if (!r) return unexpected(std::move(r).error());
  ProviderTestRequest q;
  std::string e;
  if (!take(*r, "id", q.id, e) || !take_optional(*r, "model", q.model, e)) return unexpected(std::move(e));
  return q;
}

Expected<ProviderModelsRequest, std::string> ProviderModelsRequest::decode(const json& v) {
  static constexpr std::string_view fields[] = {"id"};
  auto r = RecordReader::open(v, "ProviderModelsRequest", fields);
  if (!r) return unexpected(std::move(r).error());
  ProviderModelsRequest q;
  std::string e;
  if (!take(*r, "id", q.id, e)) return unexpected(std::move(e));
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
  j["default_model"] = default_model;
  j["default_voice"] = default_voice;
  j["default_audio_format"] = default_audio_format;
  return j;
}

}  // namespace tervia
