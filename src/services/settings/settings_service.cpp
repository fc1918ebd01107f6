#include "services/settings/settings_service.hpp"

#include <algorithm>
#include <limits>

#include "config/providers.hpp"
#include "services/ai/exchange.hpp"
#include "services/ai/provider_settings.hpp"
#include "services/secrets/secret_change.hpp"
#include "services/secrets/secret_store.hpp"
#include "services/settings/api_test_redaction.hpp"
#include "services/settings/profile_changes.hpp"
#include "services/speech/openai_speech.hpp"
#include "services/storage/database.hpp"
#include "services/translation/model_discovery.hpp"
#include "shell/shell.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace settings_repo = repo::settings;

namespace {

Expected<void, AppError> emit_json(shell::Shell& shell, std::string_view event, const ojson& payload) {
  auto sent = shell.emit(event, payload);
  if (!sent) return unexpected(AppError::new_(ErrorCode::EventEmitFailed, "errors.event", std::move(sent).error(), true));
  return {};
}

AppError database_error(const DbError& e) { return AppError::database(e.text()); }

std::optional<std::string> text_or_none(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// The stored row for the trimmed id, its key (empty when none) and its base URL (the row's, else the
// preset's default).
struct StoredProfile {
  settings_repo::ProviderRecord row;
  std::string api_key;
  std::optional<std::string> base_url;
};

Expected<StoredProfile, AppError> load_profile(const SettingsService& service, std::string_view raw_id) {
  auto row = TRY_MAP(settings_repo::get_provider(service.db_pool(), trim_view(raw_id)), database_error);
  if (!row) return unexpected(invalid_provider_config("服务商不存在"));
  StoredProfile p{std::move(*row), {}, {}};
  const ProviderPreset* preset = preset_by_id(p.row.provider_name);
  p.api_key = TRY(service.read_key(provider_account(p.row.provider_name))).value_or(std::string());
  p.base_url = p.row.base_url;
  if (!p.base_url && preset && !preset->default_base_url.empty()) p.base_url = std::string(preset->default_base_url);
  return p;
}

// The stored speech row for the trimmed id, whether it is the preset, its key (empty when none) and its
// base URL (the row's, else the preset's default).
struct StoredSpeechProfile {
  settings_repo::SpeechProviderRecord row;
  const SpeechProviderPreset* preset = nullptr;
  std::string api_key;
  std::optional<std::string> base_url;
};

Expected<StoredSpeechProfile, AppError> load_speech_profile(const SettingsService& service, std::string_view raw_id) {
  auto row = TRY_MAP(settings_repo::get_speech_provider(service.db_pool(), trim_view(raw_id)), database_error);
  if (!row) return unexpected(invalid_provider_config("语音服务商不存在"));
  StoredSpeechProfile p;
  p.row = std::move(*row);
  if (p.row.provider_name == SPEECH_PROVIDER_PRESET.id) p.preset = &SPEECH_PROVIDER_PRESET;
  p.api_key = TRY(service.read_key(speech_account(p.row.provider_name))).value_or(std::string());
  p.base_url = p.row.base_url;
  if (!p.base_url && p.preset) p.base_url = std::string(p.preset->default_base_url);
  return p;
}

std::optional<std::string_view> preset_value(const SpeechProviderPreset* preset,
                                             std::string_view SpeechProviderPreset::*field) {
  if (!preset) return std::nullopt;
  return preset->*field;
}

// The configuration a stored translation or speech profile lists its models with.
template <class Stored>
ProviderConfig stored_config(Stored profile) {
  ProviderConfig config;
  config.provider = std::move(profile.row.provider_name);
  config.api_key = std::move(profile.api_key);
  config.model = std::move(profile.row.model);
  config.base_url = std::move(profile.base_url);
  return config;
}

}  // namespace

Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event, const AppPreferences& payload) {
  return emit_json(shell, event, payload.to_json());
}

Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event) {
  return emit_json(shell, event, ojson(nullptr));
}

SettingsService::SettingsService(std::shared_ptr<DbPool> db_pool, std::shared_ptr<SecretStore> secret_store,
                                 std::shared_ptr<Guarded<bool>> double_copy_enabled,
                                 std::shared_ptr<Guarded<bool>> alt_space_enabled)
    : db_pool_(std::move(db_pool)),
      secret_store_(std::move(secret_store)),
      double_copy_enabled_(std::move(double_copy_enabled)),
      alt_space_enabled_(std::move(alt_space_enabled)),
      profile_lock_(std::make_shared<ProfileLock>()) {}

Expected<AppPreferences, AppError> SettingsService::get_app_preferences() const {
  std::optional<std::string> values[kPreferenceKeys.size()];
  for (std::size_t i = 0; i < kPreferenceKeys.size(); ++i) {
    values[i] = TRY_MAP(settings_repo::get_value(*db_pool_, kPreferenceKeys[i]), database_error);
  }
  // The defaults stand for keys without a row, and for texts past the bound that were stored before it
  // existed (such a value is no choice any page offers); other stored texts are taken as they are.
  AppPreferences p;
  auto take = [](std::optional<std::string>& stored, std::string& field) {
    if (stored && char_count(*stored) <= kPreferenceTextMaxChars) field = std::move(*stored);
  };
  take(values[0], p.theme);
  take(values[1], p.primary_target);
  take(values[2], p.secondary_target);
  take(values[3], p.locale);
  p.hotkey_double_copy = parse_enabled_setting(values[4], true);
  p.hotkey_alt_space = parse_enabled_setting(values[5], true);
  return p;
}

Expected<void, AppError> SettingsService::save_app_preferences(const AppPreferences& preferences) const {
  const auto rows = preferences.to_rows();
  TRY_MAP(settings_repo::save_values(*db_pool_, {rows.begin(), rows.end()}), database_error);
  apply_runtime_preferences(preferences);
  return {};
}

void SettingsService::apply_runtime_preferences(const AppPreferences& preferences) const {
  // One cell at a time; `set` skips a poisoned cell.
  if (double_copy_enabled_) double_copy_enabled_->set(preferences.hotkey_double_copy);
  if (alt_space_enabled_) alt_space_enabled_->set(preferences.hotkey_alt_space);
}

Expected<std::optional<std::string>, AppError> SettingsService::read_key(std::string_view account) const {
  return TRY_MAP(secret_store_->get(account), AppError::secret);
}

// ---- The read side of the translation profiles: a stored row and its preset become the profile the pages
// see.
Expected<ProviderProfile, AppError> SettingsService::provider_profile(settings_repo::ProviderRecord record) const {
  const ProviderPreset* preset = preset_by_id(record.provider_name);
  ProviderProfile p;
  p.id = record.provider_name;
  p.display_name = preset ? std::string(preset->display_name) : record.provider_name;
  p.model = value_or_default(record.model, preset ? std::optional<std::string_view>(preset->default_model)
                                                  : std::nullopt);
  p.base_url = normalize_optional(record.base_url);
  if (!p.base_url && preset) p.base_url = text_or_none(preset->default_base_url);

  // The key is only looked at, never kept.
  const std::optional<std::string> key = TRY(read_key(provider_account(record.provider_name)));
  p.api_key_configured = key.has_value() && !is_blank(*key);

  if (preset) {
    for (const auto& m : preset->models) p.available_models.emplace_back(m.id);
    p.available_model_configs.assign(preset->models.begin(), preset->models.end());
    p.supports_base_url = preset->supports_base_url;
    p.supports_custom_model = preset->supports_custom_model;
    p.is_preset = true;
    p.api_key_optional = preset->api_key_optional;
    p.default_base_url = text_or_none(preset->default_base_url);
  }
  p.active = record.enabled != 0;
  return p;
}

Expected<std::vector<ProviderProfile>, AppError> SettingsService::list_provider_profiles() const {
  auto rows = TRY_MAP(settings_repo::list_providers(*db_pool_), database_error);
  std::vector<ProviderProfile> profiles;
  profiles.reserve(rows.size());
  for (auto& row : rows) profiles.push_back(TRY(provider_profile(std::move(row))));
  // Stable: custom rows keep the byte order of their names from the query.
  static constexpr auto kCustom = std::numeric_limits<std::size_t>::max();
  std::stable_sort(profiles.begin(), profiles.end(), [](const ProviderProfile& a, const ProviderProfile& b) {
    return preset_order(a.id).value_or(kCustom) < preset_order(b.id).value_or(kCustom);
  });
  return profiles;
}

Expected<ActiveProviderStatus, AppError> SettingsService::get_active_provider_status() const {
  auto row = TRY_MAP(settings_repo::get_active_provider(*db_pool_), database_error);
  ActiveProviderStatus status;
  if (!row) return status;
  ProviderProfile profile = TRY(provider_profile(std::move(*row)));
  status.configured = profile.api_key_optional || profile.api_key_configured || is_local_url(profile.base_url);
  status.profile = std::move(profile);
  return status;
}

// ---- The write side of the translation profiles: the key changes first, then the row; a row that cannot be
// written puts the key back. Every change runs under the profile lock.
Expected<void, AppError> SettingsService::update_provider_profile(ProviderUpdate update) const {
  return write_provider_profile(std::move(update), false);
}

Expected<void, AppError> SettingsService::write_provider_profile(ProviderUpdate update, bool refuse_existing) const {
  TRY(validate_provider_update_fields(update));

  // The permit is declared before the guard, so the guard's last undo still runs under the lock.
  auto permit = profile_lock_->acquire();
  if (refuse_existing) {
    // Same trimmed, exact id as the row and the key account written below.
    const auto existing = TRY_MAP(settings_repo::get_provider(*db_pool_, trim(update.id)), database_error);
    if (existing) return unexpected(invalid_provider_config("已存在同名服务商，请换一个名称"));
  }
  const std::string account = provider_account(update.id);
  const std::optional<std::string> previous = TRY(read_key(account));
  const bool key_stored_now = previous.has_value() && !is_blank(*previous);

  const auto record = TRY(provider_record(std::move(update), key_stored_now));

  std::optional<SecretRollbackGuard> guard;
  TRY(apply_guarded_secret_change(secret_store_, account, previous, record.secret_change, guard));
  return finish_guarded_write(guard, settings_repo::save_provider(*db_pool_, record.row()));
}

Expected<void, AppError> SettingsService::create_provider_profile(ProviderUpdate update) const {
  if (preset_by_id(trim_view(update.id))) return unexpected(invalid_provider_config("不能覆盖预置服务商"));
  return write_provider_profile(std::move(update), true);
}

Expected<void, AppError> SettingsService::delete_provider_profile(std::string_view raw_id) const {
  const std::string id = trim(raw_id);
  if (preset_by_id(id)) return unexpected(invalid_provider_config("预置服务商不能删除"));
  if (id.empty()) return unexpected(invalid_provider_config("服务商不存在"));

  auto permit = profile_lock_->acquire();
  const auto row = TRY_MAP(settings_repo::get_provider(*db_pool_, id), database_error);
  if (!row) return unexpected(invalid_provider_config("服务商不存在"));

  const std::string account = provider_account(id);
  std::optional<std::string> previous = TRY(read_key(account));
  TRY_MAP(secret_store_->remove(account), AppError::secret);

  std::optional<SecretRollbackGuard> guard;
  guard.emplace(account, std::move(previous), secret_store_);
  return finish_guarded_write(guard, settings_repo::delete_provider(*db_pool_, id));
}

// ---- Trying a stored translation profile against its server, and fetching its model list. Both only
// read.
Expected<ApiTestResponse, AppError> SettingsService::test_provider_profile(const ProviderTestRequest& request) const {
  const StoredProfile profile = TRY(load_profile(*this, request.id));
  TRY(validate_base_url(profile.base_url));

  ProviderConfig config;
  config.provider = profile.row.provider_name;
  config.api_key = profile.api_key;
  // A request model is passed on untrimmed; the provider kind trims it.
  config.model = (request.model && !is_blank(*request.model)) ? *request.model : profile.row.model;
  config.base_url = profile.base_url;
  ApiTestResponse response = registry_.create(std::move(config))->test_api();
  response.provider = profile.row.provider_name;
  redact_api_test_response(response, profile.api_key);
  return response;
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_provider_models(
    const ProviderModelsRequest& request) const {
  return list_models_of(stored_config(TRY(load_profile(*this, request.id))));
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_models_of(ProviderConfig config) const {
  TRY(validate_base_url(config.base_url));
  if (!is_local_url(config.base_url) && is_blank(config.api_key))
    return unexpected(invalid_provider_config("获取远程模型列表前请先保存服务商 API Key"));
  auto models = TRY(list_models(config));
  return ProviderModelsResponse{std::move(config.provider), std::move(models)};
}

// ---- The speech profiles: the view of each stored speech row, and its update with the key change rolled back
// when the row cannot be stored.
Expected<SpeechProviderProfile, AppError> SettingsService::speech_provider_profile(
    const settings_repo::SpeechProviderRecord& record) const {
  const SpeechProviderPreset& preset = SPEECH_PROVIDER_PRESET;
  // The preset on the exact stored id only: no trimming, no case folding.
  const bool is_preset = record.provider_name == preset.id;
  SpeechProviderProfile p;
  p.id = record.provider_name;
  p.active = record.enabled != 0;
  p.base_url = normalize_optional(record.base_url);
  if (is_preset) {
    p.display_name = std::string(preset.display_name);
    p.model = value_or_default(record.model, preset.default_model);
    if (!p.base_url) p.base_url = text_or_none(preset.default_base_url);
    p.voice = value_or_default(record.voice, preset.default_voice);
    p.audio_format = value_or_default(record.audio_format, preset.default_audio_format);
    p.is_preset = true;
    p.api_key_optional = preset.api_key_optional;
    p.default_base_url = text_or_none(preset.default_base_url);
    p.default_model = std::string(preset.default_model);
    p.default_voice = std::string(preset.default_voice);
    p.default_audio_format = std::string(preset.default_audio_format);
  } else {
    p.display_name = record.provider_name;
    p.model = trim(record.model);
    p.voice = trim(record.voice);
    p.audio_format = trim(record.audio_format);  // shown as stored; lower-casing happens on save
    p.default_audio_format = "wav";
  }
  const std::optional<std::string> key = TRY(read_key(speech_account(record.provider_name)));
  p.api_key_configured = key.has_value() && !is_blank(*key);
  return p;
}

Expected<std::vector<SpeechProviderProfile>, AppError> SettingsService::list_speech_provider_profiles() const {
  const auto rows = TRY_MAP(settings_repo::list_speech_providers(*db_pool_), database_error);
  std::vector<SpeechProviderProfile> profiles;
  profiles.reserve(rows.size());
  for (const auto& row : rows) profiles.push_back(TRY(speech_provider_profile(row)));
  return profiles;
}

Expected<void, AppError> SettingsService::update_speech_provider_profile(SpeechProviderUpdate update) const {
  TRY(validate_speech_provider_update_fields(update));

  // The permit is declared before the guard, so the guard's last undo still runs under the lock.
  auto permit = profile_lock_->acquire();
  const std::string account = speech_account(update.id);
  const std::optional<std::string> previous = TRY(read_key(account));
  const bool key_stored_now = previous.has_value() && !is_blank(*previous);

  const auto record = TRY(speech_provider_record(std::move(update), key_stored_now));

  std::optional<SecretRollbackGuard> guard;
  TRY(apply_guarded_secret_change(secret_store_, account, previous, record.secret_change, guard));
  return finish_guarded_write(guard, settings_repo::save_speech_provider(*db_pool_, record.row));
}

// ---- Trying a stored speech profile with one real speech request, and fetching its model list. Both
// only read.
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
  const StoredSpeechProfile profile = TRY(load_speech_profile(*this, request.id));
  TRY(validate_base_url(profile.base_url));

  SpeechProviderConfig config;
  config.provider = profile.row.provider_name;
  config.api_key = profile.api_key;
  // A request model is passed on untrimmed (the request trims what it sends); else the stored one as stored.
  config.model = (request.model && !is_blank(*request.model)) ? *request.model : profile.row.model;
  config.voice = value_or_default(profile.row.voice, preset_value(profile.preset, &SpeechProviderPreset::default_voice));
  config.audio_format = value_or_default(profile.row.audio_format,
                                         preset_value(profile.preset, &SpeechProviderPreset::default_audio_format));
  config.base_url = profile.base_url;

  // No key rule and no further checks: blanks fall back to the request's own defaults.
  SpeechRequestDebug debug = synthesize_openai_speech(config, kSpeechTestSentence);
  ApiTestResponse response = speech_test_response(debug, config.provider, config.model);
  redact_api_test_response(response, profile.api_key);
  return response;
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_speech_provider_models(
    const ProviderModelsRequest& request) const {
  return list_models_of(stored_config(TRY(load_speech_profile(*this, request.id))));
}

}  // namespace tervia
