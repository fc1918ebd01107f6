/*
 * Reads and changes the stored preferences and the translation and speech provider profiles, and
 * runs connection tests and model listings on them. A profile lives in two places: its row in the
 * database and its API key in the secret store, under an account derived from the provider id, so
 * the views join the two. A profile change takes the profile lock, reads the old key, changes the
 * secret store and then the row, and puts the old key back if the row cannot be written. Tests and
 * model listings take no lock and work from the saved row and key, not from unsaved edits. Store,
 * database and validation failures come back as `AppError` values.
 */
#include "services/settings_service.hpp"

#include <algorithm>
#include <limits>

#include "services/api_test_redaction.hpp"
#include "services/database.hpp"
#include "services/profile_changes.hpp"
#include "services/secret_change.hpp"
#include "services/secrets.hpp"
#include "services/speech.hpp"
#include "shell/shell.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace settings_repo = repo::settings;
using settings_repo::ProviderRecord;
using settings_repo::SpeechProviderRecord;

namespace {

// Refusals raised directly in these methods share one code, so only the message tells an unknown
// provider from a protected preset or a missing key.
AppError invalid_config(std::string message) {
  return AppError::new_("INVALID_PROVIDER_CONFIG", "errors.invalidProviderConfig", std::move(message), false);
}

AppError database_error(const DbError& e) { return AppError::database(e.text()); }

// An empty preset field means "no value". Turning it into nullopt keeps an empty string from
// passing as a real base URL in the checks and views that take an optional.
std::optional<std::string> copy_optional(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

Expected<void, AppError> emit_json(shell::Shell& shell, std::string_view event, const ojson& payload) {
  auto r = shell.emit(event, payload);
  if (!r) return unexpected(AppError::new_("EVENT_EMIT_FAILED", "errors.event", std::move(r).error(), true));
  return {};
}

}  // namespace

Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event, const AppPreferences& payload) {
  return emit_json(shell, event, payload.to_json());
}

Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event) {
  return emit_json(shell, event, ojson(nullptr));
}

// Works in place, so it must run after the last field that could echo the key is filled; both test
// methods call it just before returning. A key stored as " k1 " is looked for as " k1 " and as
// "k1".
void redact_api_test_response(ApiTestResponse& response, std::string_view secret) {
  if (secret.empty()) return;
  // The provider kinds send the key trimmed; hide both spellings.
  const std::string_view sent = trim_view(secret);
  redact_json_value(response.raw_response, {secret, sent});
  redact_json_value(response.request_payload, {secret, sent});
  // The error is optional and is rewritten only when the test left one.
  if (response.error) *response.error = redact_secrets(*response.error, {secret, sent});
}

// The profile lock is created here, so changes are serialised only among users of this one service
// object. The two switch cells are shared with the caller, which keeps its own handle on them.
SettingsService::SettingsService(std::shared_ptr<DbPool> db_pool, std::shared_ptr<SecretStore> secret_store,
                                 std::shared_ptr<Guarded<bool>> double_copy_enabled,
                                 std::shared_ptr<Guarded<bool>> alt_space_enabled)
    : db_pool_(std::move(db_pool)),
      secret_store_(std::move(secret_store)),
      double_copy_enabled_(std::move(double_copy_enabled)),
      alt_space_enabled_(std::move(alt_space_enabled)),
      profile_lock_(std::make_shared<ProfileLock>()) {}

// ---- preferences ----------------------------------------------------------------------------------------

Expected<AppPreferences, AppError> SettingsService::get_app_preferences() const {
  // Values are matched to fields by position alone: slot i holds the row for `kPreferenceKeys[i]`.
  // Reordering or extending the key list means changing the indexed reads below as well.
  std::optional<std::string> values[kPreferenceKeys.size()];
  for (std::size_t i = 0; i < kPreferenceKeys.size(); ++i) {
    auto v = settings_repo::get_value(*db_pool_, kPreferenceKeys[i]);
    // One failed read fails the whole call. Falling back to a default here would make a database
    // error look like a preference that was never saved.
    if (!v) return unexpected(database_error(v.error()));
    values[i] = std::move(*v);
  }
  AppPreferences p;  // defaults for missing rows
  if (values[0]) p.theme = std::move(*values[0]);
  if (values[1]) p.primary_target = std::move(*values[1]);
  if (values[2]) p.secondary_target = std::move(*values[2]);
  if (values[3]) p.locale = std::move(*values[3]);
  // Unlike the text fields, the switches are handed to the parser even when the row is missing, so
  // the empty optional is resolved there, with true passed along.
  p.hotkey_double_copy = parse_enabled_setting(values[4], true);
  p.hotkey_alt_space = parse_enabled_setting(values[5], true);
  return p;
}

Expected<void, AppError> SettingsService::save_app_preferences(const AppPreferences& preferences) const {
  const auto rows = preferences.to_rows();
  // The repository takes owned string pairs, so the rows are copied into that shape first.
  std::vector<std::pair<std::string, std::string>> pairs(rows.begin(), rows.end());
  if (auto r = settings_repo::save_values(*db_pool_, pairs); !r) return unexpected(database_error(r.error()));
  // Runs only after the rows are stored. A failed save returns above and leaves the running
  // switches as they were, in step with the database.
  apply_runtime_preferences(preferences);
  return {};
}

void SettingsService::apply_runtime_preferences(const AppPreferences& preferences) const {
  // Each cell is locked on its own; a poisoned one is skipped without a report.
  if (double_copy_enabled_) double_copy_enabled_->set(preferences.hotkey_double_copy);
  // A cell may be a null pointer, and its switch is then left out. Otherwise the value goes into
  // the shared cell, where other holders see it without reading the database.
  if (alt_space_enabled_) alt_space_enabled_->set(preferences.hotkey_alt_space);
}

// ---- key store ------------------------------------------------------------------------------------------

Expected<std::optional<std::string>, AppError> SettingsService::read_key(const std::string& account) const {
  // Two layers of result: the outer error means the store could not be read, while an empty
  // optional means it answered and holds no key. Callers treat only the first as a failure.
  auto r = secret_store_->get(account);
  if (!r) return unexpected(AppError::secret(std::move(r).error()));
  return std::move(*r);
}

// ---- translation profiles: views -----------------------------------------------------------------------

Expected<ProviderProfile, AppError> SettingsService::provider_profile(ProviderRecord record) const {
  // Null for a custom provider. Each fallback below depends on this, because a custom profile has
  // only what its row holds.
  const ProviderPreset* preset = preset_by_id(record.provider_name);
  ProviderProfile p;
  p.id = record.provider_name;
  p.display_name = preset ? std::string(preset->display_name) : record.provider_name;
  p.model = preset ? value_or_default(record.model, preset->default_model)
                   : value_or_default(record.model, std::nullopt);
  p.base_url = normalize_optional(record.base_url);
  // The preset URL fills in only when the row has none left after normalising, so a saved URL
  // takes priority.
  if (!p.base_url && preset) p.base_url = copy_optional(preset->default_base_url);

  auto key = read_key(provider_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  // Only this flag leaves the method, not the key itself. A stored key made of nothing but spaces
  // counts as not configured.
  p.api_key_configured = key->has_value() && !is_blank(**key);

  if (preset) {
    for (const auto& m : preset->models) p.available_models.emplace_back(m.id);
    p.available_model_configs.assign(preset->models.begin(), preset->models.end());
    p.supports_base_url = preset->supports_base_url;
    p.supports_custom_model = preset->supports_custom_model;
    p.is_preset = true;
    p.api_key_optional = preset->api_key_optional;
    p.default_base_url = copy_optional(preset->default_base_url);
  }
  p.active = record.enabled != 0;
  return p;
}

Expected<std::vector<ProviderProfile>, AppError> SettingsService::list_provider_profiles() const {
  auto rows = settings_repo::list_providers(*db_pool_);
  if (!rows) return unexpected(database_error(rows.error()));
  std::vector<ProviderProfile> profiles;
  profiles.reserve(rows->size());
  // Each row costs one secret store read, and a single unreadable key fails the whole list instead
  // of showing that profile as unconfigured.
  for (auto& row : *rows) {
    auto p = provider_profile(std::move(row));
    if (!p) return unexpected(std::move(p).error());
    profiles.push_back(std::move(*p));
  }
  // Custom providers have no preset position, so they take the largest one and sort behind the
  // presets. The stable sort then keeps them in repository order: positions 2, none, 0, none come
  // out as 0, 2 and the two custom ones as they stood.
  constexpr auto kCustom = std::numeric_limits<std::size_t>::max();
  std::stable_sort(profiles.begin(), profiles.end(), [](const ProviderProfile& a, const ProviderProfile& b) {
    return preset_order(a.id).value_or(kCustom) < preset_order(b.id).value_or(kCustom);
  });
  return profiles;
}

Expected<ActiveProviderStatus, AppError> SettingsService::get_active_provider_status() const {
  auto row = settings_repo::get_active_provider(*db_pool_);
  if (!row) return unexpected(database_error(row.error()));
  ActiveProviderStatus status;
  // Having no active provider is a normal state: the default status is returned as a success.
  if (!*row) return status;
  auto profile = provider_profile(std::move(**row));
  if (!profile) return unexpected(std::move(profile).error());
  // Any one of three conditions is enough: a preset that needs no key, a stored key that is not
  // blank, or a local URL. This has to be worked out before the next line moves the profile away.
  status.configured = profile->api_key_optional || profile->api_key_configured || is_local_url(profile->base_url);
  status.profile = std::move(*profile);
  return status;
}

// ---- translation profiles: changes ---------------------------------------------------------------------

Expected<bool, AppError> SettingsService::apply_guarded_secret_change(const std::string& account,
                                                                      const std::optional<std::string>& previous,
                                                                      const SecretChange& change,
                                                                      std::optional<SecretRollbackGuard>& guard) const {
  // A `set` may write and then fail its read-back, leaving a value that is neither the old key nor the new
  // one; arming before it lets that failure put the user's previous key back.
  const bool writes_key = change.action == SecretChange::Action::Replace && !is_blank(change.value);
  // Only a replacement with a non-blank value is armed this early. Other changes are armed further
  // down, once the store reports that something changed.
  if (writes_key) guard.emplace(account, previous, secret_store_);
  auto changed = apply_secret_change(*secret_store_, account, change);
  if (!changed) {
    // On a failed undo the guard stays armed and tries once more (and logs) when it is dropped.
    if (guard) (void)guard->restore(std::string());
    // The caller receives the error of the key change itself; the result of the undo is dropped on
    // purpose so that it cannot hide the cause.
    return changed;
  }
  // Covers changes not armed above, such as removing a key. If nothing changed and no guard was
  // armed, `guard` stays empty and the caller has nothing to undo.
  if (*changed && !guard) guard.emplace(account, previous, secret_store_);
  return changed;
}

Expected<void, AppError> SettingsService::update_provider_profile(ProviderUpdate update) const {
  // The field checks need no stored state, so a bad update is refused before it waits for the lock
  // or touches a key.
  if (auto v = validate_provider_update_fields(update); !v) return unexpected(std::move(v).error());

  // The permit is declared before the guard, so the guard's last undo still runs under the lock.
  auto permit = profile_lock_->acquire();
  // Must be derived before `update` is moved into the record below.
  const std::string account = provider_account(update.id);
  auto previous = read_key(account);
  if (!previous) return unexpected(std::move(previous).error());
  // A blank stored key counts as no key when the record is built, matching the
  // `api_key_configured` flag in the views.
  const bool key_stored_now = previous->has_value() && !is_blank(**previous);

  // Building the record can still refuse the update. It comes before the first write, so a refusal
  // here leaves both stores as they were.
  auto record = provider_record(std::move(update), key_stored_now);
  if (!record) return unexpected(std::move(record).error());

  std::optional<SecretRollbackGuard> guard;
  auto changed = apply_guarded_secret_change(account, *previous, record->secret_change, guard);
  if (!changed) return unexpected(std::move(changed).error());

  // The key is already changed at this point. The two stores share no transaction, so a failure
  // here has to be made good by the guard.
  auto saved = settings_repo::save_provider(*db_pool_, record->row());
  if (!saved) {
    const std::string db_text = saved.error().text();
    if (guard) {
      // If the old key cannot be put back, that error is returned instead of the plain database
      // error, since the two stores may now disagree. The database text is passed in so the undo
      // has the first cause at hand.
      auto restored = guard->restore(db_text);
      if (!restored) return unexpected(std::move(restored).error());
    }
    return unexpected(AppError::database(db_text));
  }
  // Only now do key and row belong together. Without this the armed guard would put the old key
  // back when it goes out of scope, undoing a successful save.
  if (guard) guard->disarm();
  return {};
}

Expected<void, AppError> SettingsService::create_provider_profile(ProviderUpdate update) const {
  // The id is trimmed for the lookup, so a preset id with spaces around it is refused too. The
  // lock is taken inside the update and has a single permit, so it must not already be held here.
  if (preset_by_id(trim(update.id))) return unexpected(invalid_config("不能覆盖预置服务商"));
  return update_provider_profile(std::move(update));
}

Expected<void, AppError> SettingsService::delete_provider_profile(std::string_view raw_id) const {
  const std::string id = trim(raw_id);
  if (preset_by_id(id)) return unexpected(invalid_config("预置服务商不能删除"));
  // Refused before the lock, with the same message as an id that matches no row.
  if (id.empty()) return unexpected(invalid_config("服务商不存在"));

  auto permit = profile_lock_->acquire();
  // Looked up under the lock, so no other profile change made through this service can slip in
  // between this check and the delete.
  auto row = settings_repo::get_provider(*db_pool_, id);
  if (!row) return unexpected(database_error(row.error()));
  if (!*row) return unexpected(invalid_config("服务商不存在"));

  const std::string account = provider_account(id);
  auto previous = read_key(account);
  if (!previous) return unexpected(std::move(previous).error());

  // The key goes first: if the store refuses, the row is still there and the profile stays whole.
  // The reverse order could leave a key behind with no profile to reach it by.
  if (auto r = secret_store_->remove(account); !r) return unexpected(AppError::secret(std::move(r).error()));
  // Armed right after the removal and declared after the permit. Locals are destroyed in reverse
  // order, so a last undo by the guard still happens while the lock is held.
  SecretRollbackGuard guard(account, *previous, secret_store_);
  auto deleted = settings_repo::delete_provider(*db_pool_, id);
  if (!deleted) {
    const std::string db_text = deleted.error().text();
    auto restored = guard.restore(db_text);
    if (!restored) return unexpected(std::move(restored).error());
    return unexpected(AppError::database(db_text));
  }
  // Without this the guard would write the key back for a profile that is gone.
  guard.disarm();
  return {};
}

// ---- translation profiles: test and model list ---------------------------------------------------------

Expected<ApiTestResponse, AppError> SettingsService::test_provider_profile(const ProviderTestRequest& request) const {
  auto row = settings_repo::get_provider(*db_pool_, trim(request.id));
  if (!row) return unexpected(database_error(row.error()));
  if (!*row) return unexpected(invalid_config("服务商不存在"));
  ProviderRecord record = std::move(**row);
  const ProviderPreset* preset = preset_by_id(record.provider_name);

  // The model is the one setting a request may override for a test. A missing or blank one falls
  // back to the saved model, and the override is not stored.
  std::string model = (request.model && !is_blank(*request.model)) ? *request.model : record.model;

  auto key = read_key(provider_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  // A missing key does not stop the test: the provider is called with an empty one and its answer
  // becomes the result.
  std::string api_key = key->value_or(std::string());

  std::optional<std::string> base_url = record.base_url;
  if (!base_url && preset) base_url = copy_optional(preset->default_base_url);
  // Checked after the preset fallback, so the URL that will really be used is the one validated.
  if (auto v = validate_base_url(base_url); !v) return unexpected(std::move(v).error());

  ProviderConfig config;
  config.provider = record.provider_name;
  // Copied, not moved, because the same key is needed again to redact the response.
  config.api_key = api_key;
  config.model = model;
  config.base_url = base_url;
  auto provider = registry_.create(std::move(config));
  ApiTestResponse response = provider->test_api();
  response.provider = record.provider_name;
  redact_api_test_response(response, api_key);
  return response;
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_provider_models(
    const ProviderModelsRequest& request) const {
  auto row = settings_repo::get_provider(*db_pool_, trim(request.id));
  if (!row) return unexpected(database_error(row.error()));
  if (!*row) return unexpected(invalid_config("服务商不存在"));
  ProviderRecord record = std::move(**row);
  const ProviderPreset* preset = preset_by_id(record.provider_name);

  auto key = read_key(provider_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  std::string api_key = key->value_or(std::string());

  std::optional<std::string> base_url = record.base_url;
  // The same fallback as in the test, so both talk to the same endpoint for a given row.
  if (!base_url && preset) base_url = copy_optional(preset->default_base_url);

  ProviderConfig config;
  config.provider = record.provider_name;
  config.api_key = api_key;
  config.model = record.model;
  config.base_url = base_url;

  // The URL is validated first, so the local check on the next line works on an accepted value.
  if (auto v = validate_base_url(config.base_url); !v) return unexpected(std::move(v).error());
  // A remote endpoint needs a key, and the request is refused here before anything is sent. With a
  // blank key, a local URL goes on to the listing while a remote or absent one that is not judged
  // local stops.
  if (!is_local_url(config.base_url) && is_blank(api_key))
    return unexpected(invalid_config("获取远程模型列表前请先保存服务商 API Key"));
  auto models = registry_.list_models(config);
  if (!models) return unexpected(std::move(models).error());
  return ProviderModelsResponse{record.provider_name, std::move(*models)};
}

// ---- speech profiles ------------------------------------------------------------------------------------

Expected<SpeechProviderProfile, AppError> SettingsService::speech_provider_profile(SpeechProviderRecord record) const {
  const SpeechProviderPreset& preset = SPEECH_PROVIDER_PRESET;
  // There is one speech preset, so comparing ids takes the place of the preset lookup used for
  // translation profiles.
  const bool is_preset = record.provider_name == preset.id;
  SpeechProviderProfile p;
  p.id = record.provider_name;
  p.active = record.enabled != 0;
  p.base_url = normalize_optional(record.base_url);
  if (is_preset) {
    p.display_name = std::string(preset.display_name);
    p.model = value_or_default(record.model, preset.default_model);
    if (!p.base_url) p.base_url = copy_optional(preset.default_base_url);
    p.voice = value_or_default(record.voice, preset.default_voice);
    p.audio_format = value_or_default(record.audio_format, preset.default_audio_format);
    p.is_preset = true;
    p.api_key_optional = preset.api_key_optional;
    p.default_base_url = copy_optional(preset.default_base_url);
    p.default_model = std::string(preset.default_model);
    p.default_voice = std::string(preset.default_voice);
    p.default_audio_format = std::string(preset.default_audio_format);
  } else {
    // A custom speech profile has no defaults to borrow: blank fields stay blank in the view, and
    // a missing base URL stays missing. The audio format default is the one exception, and it is
    // offered beside the value, not in place of it.
    p.display_name = record.provider_name;
    p.model = trim(record.model);
    p.voice = trim(record.voice);
    p.audio_format = trim(record.audio_format);
    p.default_audio_format = "wav";
  }
  auto key = read_key(speech_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  p.api_key_configured = key->has_value() && !is_blank(**key);
  return p;
}

Expected<std::vector<SpeechProviderProfile>, AppError> SettingsService::list_speech_provider_profiles() const {
  auto rows = settings_repo::list_speech_providers(*db_pool_);
  if (!rows) return unexpected(database_error(rows.error()));
  std::vector<SpeechProviderProfile> profiles;
  profiles.reserve(rows->size());
  // As with translation profiles, one failed key read fails the list. Here the repository order is
  // kept as it is.
  for (auto& row : *rows) {
    auto p = speech_provider_profile(std::move(row));
    if (!p) return unexpected(std::move(p).error());
    profiles.push_back(std::move(*p));
  }
  return profiles;
}

Expected<void, AppError> SettingsService::update_speech_provider_profile(SpeechProviderUpdate update) const {
  if (auto v = validate_speech_provider_update_fields(update); !v) return unexpected(std::move(v).error());

  // The same lock as for translation profiles, so a speech change and a translation change also
  // wait for each other. The permit again comes before the guard, so it is released last.
  auto permit = profile_lock_->acquire();
  const std::string account = speech_account(update.id);
  auto previous = read_key(account);
  if (!previous) return unexpected(std::move(previous).error());
  const bool key_stored_now = previous->has_value() && !is_blank(**previous);

  auto record = speech_provider_record(std::move(update), key_stored_now);
  if (!record) return unexpected(std::move(record).error());

  std::optional<SecretRollbackGuard> guard;
  // Follows the order of `update_provider_profile`: key first, row second, guard released last.
  // Keep the two methods in step when changing either.
  auto changed = apply_guarded_secret_change(account, *previous, record->secret_change, guard);
  if (!changed) return unexpected(std::move(changed).error());

  auto saved = settings_repo::save_speech_provider(*db_pool_, record->row);
  if (!saved) {
    const std::string db_text = saved.error().text();
    if (guard) {
      auto restored = guard->restore(db_text);
      if (!restored) return unexpected(std::move(restored).error());
    }
    return unexpected(AppError::database(db_text));
  }
  // The row is stored, so the new key may stay; an armed guard would otherwise bring the old one
  // back on return.
  if (guard) guard->disarm();
  return {};
}

Expected<ApiTestResponse, AppError> SettingsService::test_speech_provider_profile(
    const ProviderTestRequest& request) const {
  auto row = settings_repo::get_speech_provider(*db_pool_, trim(request.id));
  if (!row) return unexpected(database_error(row.error()));
  if (!*row) return unexpected(invalid_config("语音服务商不存在"));
  SpeechProviderRecord record = std::move(**row);
  const SpeechProviderPreset& preset = SPEECH_PROVIDER_PRESET;
  const bool is_preset = record.provider_name == preset.id;

  std::string model = (request.model && !is_blank(*request.model)) ? *request.model : record.model;

  auto key = read_key(speech_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  std::string api_key = key->value_or(std::string());

  SpeechProviderConfig config;
  config.provider = record.provider_name;
  config.api_key = api_key;
  config.model = model;
  // Blank settings are filled from the preset only for the preset's own row. A custom profile has
  // no fallback, so its saved voice and format are what count.
  config.voice = is_preset ? value_or_default(record.voice, preset.default_voice)
                           : value_or_default(record.voice, std::nullopt);
  config.audio_format = is_preset ? value_or_default(record.audio_format, preset.default_audio_format)
                                  : value_or_default(record.audio_format, std::nullopt);
  config.base_url = record.base_url;
  if (!config.base_url && is_preset) config.base_url = copy_optional(preset.default_base_url);
  if (auto v = validate_base_url(config.base_url); !v) return unexpected(std::move(v).error());

  // A failed synthesis is not an error of this method. It comes back as a normal response with
  // `success`, `status_code` and `error` filled from the debug record; only the lookups and the
  // URL check above return an error.
  SpeechRequestDebug debug = synthesize_openai_speech(config, kSpeechTestSentence);
  ApiTestResponse response;
  response.success = debug.success;
  response.status_code = debug.status;
  response.response_time_ms = debug.elapsed_ms;
  response.raw_response = std::move(debug.response_json);
  response.request_payload = std::move(debug.request_payload);
  response.error = std::move(debug.error);
  response.provider = record.provider_name;
  response.model = model;
  // Both payloads and the error are in place by now, so nothing is added after the key has been
  // hidden.
  redact_api_test_response(response, api_key);
  return response;
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_speech_provider_models(
    const ProviderModelsRequest& request) const {
  auto row = settings_repo::get_speech_provider(*db_pool_, trim(request.id));
  if (!row) return unexpected(database_error(row.error()));
  if (!*row) return unexpected(invalid_config("语音服务商不存在"));
  SpeechProviderRecord record = std::move(**row);
  const bool is_preset = record.provider_name == SPEECH_PROVIDER_PRESET.id;

  auto key = read_key(speech_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  std::string api_key = key->value_or(std::string());

  // Model listing is shared with translation, so the speech row is poured into the common config.
  // It has no use for the voice and audio format, which are left out.
  ProviderConfig config;
  config.provider = record.provider_name;
  config.api_key = api_key;
  config.model = record.model;
  config.base_url = record.base_url;
  if (!config.base_url && is_preset) config.base_url = copy_optional(SPEECH_PROVIDER_PRESET.default_base_url);

  if (auto v = validate_base_url(config.base_url); !v) return unexpected(std::move(v).error());
  // The same rule as for translation profiles: only a local endpoint may be asked without a key.
  if (!is_local_url(config.base_url) && is_blank(api_key))
    return unexpected(invalid_config("获取远程模型列表前请先保存服务商 API Key"));
  auto models = registry_.list_models(config);
  if (!models) return unexpected(std::move(models).error());
  return ProviderModelsResponse{record.provider_name, std::move(*models)};
}

}  // namespace tervia
