/*
 * Brings up the core services in a fixed order and returns the finished application state. The
 * database pool comes first because the later steps work on it, followed by the secret store,
 * which the migration and the services share. The first step that fails ends the run with its own
 * error code, and nothing is published from here: the caller receives either the state or the
 * failure record. The overload taking a shell only fills in the dependencies and passes them on.
 */
#include "services/core_startup.hpp"

#include "repositories/settings.hpp"
#include "services/logger.hpp"
#include "services/settings/preferences.hpp"
#include "services/secrets/secret_migration.hpp"
#include "services/speech/speech_service.hpp"
#include "services/settings/settings_service.hpp"
#include "services/translation/translation_service.hpp"
#include "shell/shell.hpp"
#include "utils/error.hpp"

namespace tervia {

namespace {

using StartupResult = Expected<std::shared_ptr<const AppState>, StartupErrorInfo>;

StartupResult fail(ErrorCode code, std::string message, std::string_view detail) {
  return unexpected(StartupErrorInfo::new_(code, std::move(message), detail));
}

// Carries both services from their construction to the application state, where they are moved in
// at the end.
struct EngineServices {
  std::shared_ptr<TranslationService> translation;
  std::shared_ptr<SpeechService> speech;
};

// The translation service first, then the speech service, both on the pool and the store.
EngineServices build_engine_services(const std::shared_ptr<DbPool>& pool, const std::shared_ptr<SecretStore>& store) {
  EngineServices engine;
  engine.translation = std::make_shared<TranslationService>(pool, store);
  engine.speech = std::make_shared<SpeechService>(pool, store);
  return engine;
}

}  // namespace

StartupResult initialize_core_services(shell::Shell& shell, SecretStoreOpener open_secret_store) {
  CoreStartupDeps deps;
  deps.open_secret_store = std::move(open_secret_store);
  // The lambda holds the shell by reference, which is sound because deps does not outlive this
  // call. The legacy key keeps its default and no step hook is set.
  deps.data_dir = [&shell]() -> Expected<std::filesystem::path, std::string> { return shell.app_data_dir(); };
  return initialize_core_services_with(deps);
}

StartupResult initialize_core_services_with(const CoreStartupDeps& deps) {
  // The hook is optional, and calling an empty std::function would throw. It gets a null pool
  // before the database step and the open pool from then on.
  auto step = [&](CoreStartupStep s, DbPool* pool) {
    if (deps.before_step) deps.before_step(s, pool);
  };

  step(CoreStartupStep::Database, nullptr);
  LOGGER().log("INFO", "正在初始化数据库...");
  auto opened = initialize_db(deps.data_dir);
  if (!opened) return fail(ErrorCode::DatabaseInitFailed, "数据库初始化失败。请确认应用数据目录可写后重试。", opened.error());
  LOGGER().log("INFO", "数据库初始化成功");
  std::shared_ptr<DbPool> pool = std::move(opened).value();

  step(CoreStartupStep::SecretStore, pool.get());
  // A missing opener is turned into an ordinary error, so it is reported like a store that could
  // not be reached instead of throwing.
  auto probed = deps.open_secret_store ? deps.open_secret_store()
                                       : Expected<std::shared_ptr<SecretStore>, std::string>(
                                             unexpected(std::string("no key store was chosen")));
  if (!probed)
    return fail(ErrorCode::SecretStoreInitFailed,
                "系统密钥环（Secret Service，例如 gnome-keyring 或 KeePassXC）暂时不可用。", probed.error());
  std::shared_ptr<SecretStore> store = std::move(probed).value();

  step(CoreStartupStep::SecretMigration, pool.get());
  // Needs both the pool and the store, and runs before any service is built on them.
  if (auto migrated = migrate_legacy_secrets(*pool, *store, deps.legacy_key); !migrated)
    return fail(ErrorCode::SecretMigrationFailed, "旧 API Key 迁移失败，原数据已保留。请检查系统安全存储后重试。",
                migrated.error());

  step(CoreStartupStep::Services, pool.get());
  EngineServices engine = build_engine_services(pool, store);
  // The settings service and the application state hold these same two flag objects, so a value
  // set through one is seen through the other. Both start as true.
  auto double_copy = std::make_shared<Guarded<bool>>(true);
  auto alt_space = std::make_shared<Guarded<bool>>(true);
  auto settings = std::make_shared<SettingsService>(pool, store, double_copy, alt_space);

  step(CoreStartupStep::Preferences, pool.get());
  auto preferences = settings->get_app_preferences();
  if (!preferences) return fail(ErrorCode::PreferencesLoadFailed, "应用偏好读取失败。", preferences.error().display());
  // Preferences are applied before the state exists, so whoever receives the state finds this
  // already done.
  settings->apply_runtime_preferences(*preferences);

  step(CoreStartupStep::DevMode, pool.get());
  auto dev_mode = repo::settings::get_value(*pool, "dev_mode");
  if (!dev_mode) return fail(ErrorCode::SettingsLoadFailed, "应用设置读取失败。", dev_mode.error().text());

  step(CoreStartupStep::AppState, pool.get());
  auto state = std::make_shared<AppState>();
  state->settings_service = std::move(settings);
  state->db_pool = pool;
  state->window_state = std::make_shared<WindowState>();
  // Just the exact text "true" turns developer mode on; any other stored value leaves it off.
  state->dev_mode_enabled = std::make_shared<Guarded<bool>>(*dev_mode == "true");
  // Starts empty; create_app_tray puts the handle in once the icon exists.
  state->tray_slot = std::make_shared<Guarded<std::optional<shell::TrayIconHandle>>>();
  state->double_copy_enabled = std::move(double_copy);
  state->alt_space_enabled = std::move(alt_space);
  state->translation_service = std::move(engine.translation);
  state->speech_service = std::move(engine.speech);
  // The const covers the pointers in the state, which can no longer be replaced; the services and
  // flags behind them can still change.
  return std::shared_ptr<const AppState>(std::move(state));
}

}  // namespace tervia
