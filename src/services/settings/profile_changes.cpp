/*
 * Checks a profile update and turns it into the row to store plus the key change that goes with
 * it. The field checks need only the update, so they can run before any lock is held. The record
 * builders repeat them and add the enabling rule, which depends on whether a key is stored at that
 * moment. Callers read the key first and pass that in as a flag, since nothing here reads the key
 * store or the database.
 */
#include "services/settings/profile_changes.hpp"

#include "config/providers.hpp"
#include "services/ai/provider_settings.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {


AppError invalid_provider_config(std::string message) {
  return AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig", std::move(message), false);
}

repo::settings::ProviderRecord PreparedProviderRecord::row() const {
  repo::settings::ProviderRecord r;
  r.provider_name = id;
  r.enabled = active ? 1 : 0;
  r.model = model;
  r.base_url = base_url;
  return r;
}

bool key_stored_after(const SecretChange& change, bool key_stored_now) {
  switch (change.action) {
    case SecretChange::Action::Unchanged: return key_stored_now;
    // A blank replacement counts as no key: Replace with "  " gives false even when a key is
    // stored now.
    case SecretChange::Action::Replace: return !is_blank(change.value);
    case SecretChange::Action::Clear: return false;
  }
  return false;
}

Expected<void, AppError> validate_provider_update_fields(const ProviderUpdate& update) {
  if (is_blank(update.id) || is_blank(update.model)) return unexpected(invalid_provider_config("服务商名称和模型不能为空"));
  return validate_base_url(normalize_optional(update.base_url));
}

Expected<PreparedProviderRecord, AppError> provider_record(ProviderUpdate update, bool key_stored_now) {
  TRY(validate_provider_update_fields(update));
  PreparedProviderRecord record;
  record.id = trim(update.id);
  record.model = trim(update.model);
  record.base_url = normalize_optional(update.base_url);
  TRY(validate_base_url(record.base_url));
  record.active = update.active;
  // The key rule applies only to enabling, so an inactive remote profile can be stored without a
  // key.
  if (record.active) {
    // Looked up by the trimmed id, the same text the row is stored under.
    const ProviderPreset* preset = preset_by_id(record.id);
    // One of the three is enough. A custom id has no preset, so it needs a key that survives the
    // change or a local address.
    const bool allowed = key_stored_after(update.secret_change, key_stored_now) ||
                         (preset && preset->api_key_optional) || is_local_url(record.base_url);
    if (!allowed) return unexpected(invalid_provider_config("启用远程服务商前必须配置 API Key"));
  }
  // Moved last, because the key rule above still reads the change.
  record.secret_change = std::move(update.secret_change);
  return record;
}

Expected<void, AppError> validate_speech_provider_update_fields(const SpeechProviderUpdate& update) {
  if (is_blank(update.id) || is_blank(update.model) || is_blank(update.voice))
    return unexpected(invalid_provider_config("语音服务商名称、模型和音色不能为空"));
  return validate_base_url(normalize_optional(update.base_url));
}

Expected<PreparedSpeechProviderRecord, AppError> speech_provider_record(SpeechProviderUpdate update,
                                                                        bool key_stored_now) {
  TRY(validate_speech_provider_update_fields(update));
  PreparedSpeechProviderRecord record;
  record.row.provider_name = trim(update.id);
  record.row.enabled = update.active ? 1 : 0;
  record.row.model = trim(update.model);
  record.row.base_url = normalize_optional(update.base_url);
  record.row.voice = trim(update.voice);
  // The format is not a required field, so a blank one is stored as an empty string; " WAV " is
  // stored as "wav".
  record.row.audio_format = to_lower_unicode(trim_view(update.audio_format));
  TRY(validate_base_url(record.row.base_url));
  // The speech preset's key is not optional, so only a key or a local address allows enabling.
  if (update.active && !key_stored_after(update.secret_change, key_stored_now) && !is_local_url(record.row.base_url))
    return unexpected(invalid_provider_config("启用远程语音服务商前必须配置 API Key"));
  record.secret_change = std::move(update.secret_change);
  return record;
}

}  // namespace tervia
