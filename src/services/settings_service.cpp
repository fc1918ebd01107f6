/*
 * Connects the stored preferences, the key store and the window events, turning each one's failure
 * into an AppError of its own kind. Preferences are read key by key into one struct and saved as a
 * batch of rows; only after a successful save are the two hotkey switches copied into cells shared
 * with the rest of the program. Saving sends no event, so announcing the change is left to the
 * caller. The profile code reaches stored keys through read_key.
 */
#include "services/settings_service.hpp"

#include "services/database.hpp"
#include "services/secrets.hpp"
#include "shell/shell.hpp"

namespace tervia {

namespace settings_repo = repo::settings;

namespace {

Expected<void, AppError> emit_json(shell::Shell& shell, std::string_view event, const ojson& payload) {
  auto sent = shell.emit(event, payload);
  if (!sent) return unexpected(AppError::new_("EVENT_EMIT_FAILED", "errors.event", std::move(sent).error(), true));
  return {};
}

}  // namespace

Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event, const AppPreferences& payload) {
  return emit_json(shell, event, payload.to_json());
}

Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event) {
  return emit_json(shell, event, ojson(nullptr));
}

// The pool, the store and the cells come from outside, while the lock is made here. It is held by
// shared pointer, so copies of the service still exclude one another.
SettingsService::SettingsService(std::shared_ptr<DbPool> db_pool, std::shared_ptr<SecretStore> secret_store,
                                 std::shared_ptr<Guarded<bool>> double_copy_enabled,
                                 std::shared_ptr<Guarded<bool>> alt_space_enabled)
    : db_pool_(std::move(db_pool)),
      secret_store_(std::move(secret_store)),
      double_copy_enabled_(std::move(double_copy_enabled)),
      alt_space_enabled_(std::move(alt_space_enabled)),
      profile_lock_(std::make_shared<ProfileLock>()) {}

Expected<AppPreferences, AppError> SettingsService::get_app_preferences() const {
  // Values are matched to fields by position: 0 theme, 1 primary target, 2 secondary target, 3
  // locale, 4 double copy, 5 alt-space. Reordering kPreferenceKeys without changing the indexes
  // below would put texts into the wrong fields.
  std::optional<std::string> values[kPreferenceKeys.size()];
  for (std::size_t i = 0; i < kPreferenceKeys.size(); ++i) {
    auto v = settings_repo::get_value(*db_pool_, kPreferenceKeys[i]);
    if (!v) return unexpected(AppError::database(v.error().text()));
    values[i] = std::move(*v);
  }
  AppPreferences p;  // the defaults stand for keys without a row; stored texts are taken as they are
  if (values[0]) p.theme = std::move(*values[0]);
  if (values[1]) p.primary_target = std::move(*values[1]);
  if (values[2]) p.secondary_target = std::move(*values[2]);
  if (values[3]) p.locale = std::move(*values[3]);
  p.hotkey_double_copy = parse_enabled_setting(values[4], true);
  p.hotkey_alt_space = parse_enabled_setting(values[5], true);
  return p;
}

Expected<void, AppError> SettingsService::save_app_preferences(const AppPreferences& preferences) const {
  const auto rows = preferences.to_rows();
  if (auto saved = settings_repo::save_values(*db_pool_, {rows.begin(), rows.end()}); !saved)
    return unexpected(AppError::database(saved.error().text()));
  // Reached only once the rows are stored, so a failed save leaves the running switches as they
  // were.
  apply_runtime_preferences(preferences);
  return {};
}

// Either cell may be null, and that switch is then skipped. The database is not touched.
void SettingsService::apply_runtime_preferences(const AppPreferences& preferences) const {
  // One cell at a time; `set` skips a poisoned cell.
  if (double_copy_enabled_) double_copy_enabled_->set(preferences.hotkey_double_copy);
  if (alt_space_enabled_) alt_space_enabled_->set(preferences.hotkey_alt_space);
}

// A missing key is a success holding nullopt, distinct from a store failure. Blank texts are
// passed through, so callers test for them themselves.
Expected<std::optional<std::string>, AppError> SettingsService::read_key(std::string_view account) const {
  auto key = secret_store_->get(account);
  if (!key) return unexpected(AppError::secret(std::move(key).error()));
  return std::move(*key);
}

}  // namespace tervia
