// The speech profiles: the view of each stored speech row, and its update with the key change rolled back
// when the row cannot be stored.
#include "services/profile_changes.hpp"
#include "services/secret_change.hpp"
#include "services/secrets.hpp"
#include "services/settings_service.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace settings_repo = repo::settings;

namespace {

// Turns an empty preset default into an absent value, so the profile never carries an empty
// default URL.
std::optional<std::string> text_or_none(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

// A preset row has its gaps filled from the preset, while a custom row shows its own trimmed
// texts, which may be empty. The key is read last, and a failed read discards the profile built so
// far.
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
    // This fills only the default shown beside the profile; a custom row with a blank format still
    // has an empty audio_format.
    p.default_audio_format = "wav";
  }
  auto key = read_key(speech_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  p.api_key_configured = key->has_value() && !is_blank(**key);
  return p;
}

// The first row whose key cannot be read ends the listing with that error; no partial list is
// returned.
Expected<std::vector<SpeechProviderProfile>, AppError> SettingsService::list_speech_provider_profiles() const {
  auto rows = settings_repo::list_speech_providers(*db_pool_);
  if (!rows) return unexpected(AppError::database(rows.error().text()));
  std::vector<SpeechProviderProfile> profiles;
  profiles.reserve(rows->size());
  for (const auto& row : *rows) {
    auto p = speech_provider_profile(row);
    if (!p) return unexpected(std::move(p).error());
    profiles.push_back(std::move(*p));
  }
  return profiles;
}

// Fields are checked before the lock is taken, so bad input never waits for another change. Under
// the lock the order is: read the old key, build the record, change the key, write the row. The
// old key has to be read first because both the record and the rollback depend on it.
Expected<void, AppError> SettingsService::update_speech_provider_profile(SpeechProviderUpdate update) const {
  if (auto valid = validate_speech_provider_update_fields(update); !valid)
    return unexpected(std::move(valid).error());

  // The permit is declared before the guard, so the guard's last undo still runs under the lock.
  auto permit = profile_lock_->acquire();
  // Worked out now because update is moved into the record further down.
  const std::string account = speech_account(update.id);
  auto previous = read_key(account);
  if (!previous) return unexpected(std::move(previous).error());
  // A key of spaces counts as not stored for the record's rules, yet previous keeps its exact
  // text, so an undo restores what was there.
  const bool key_stored_now = previous->has_value() && !is_blank(**previous);

  // Built before anything is written, so a refusal here leaves both the key and the row untouched.
  auto record = speech_provider_record(std::move(update), key_stored_now);
  if (!record) return unexpected(std::move(record).error());

  // Starts empty and is handed over by reference together with the old key, so the key change can
  // arm it. It must outlive the row write below.
  std::optional<SecretRollbackGuard> guard;
  if (auto changed = apply_guarded_secret_change(secret_store_, account, *previous, record->secret_change, guard);
      !changed)
    return unexpected(std::move(changed).error());
  // The row is written while the arguments are evaluated, so its result is already known when
  // finish_guarded_write decides what happens to the guard.
  return finish_guarded_write(guard, settings_repo::save_speech_provider(*db_pool_, record->row));
}

}  // namespace tervia
