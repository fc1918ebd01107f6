#include "services/core_startup.hpp"

#include "repositories/settings.hpp"
#include "services/logger.hpp"
#include "services/preferences.hpp"
#include "services/secret_migration.hpp"
#include "services/translation_service.hpp"
#include "shell/shell.hpp"
#include "utils/error.hpp"

namespace tervia {

namespace {

using StartupResult = Expected<std::shared_ptr<const AppState>, StartupErrorInfo>;

StartupResult fail(const char* code, std::string message, std::string_view detail) {
  return unexpected(StartupErrorInfo::new_(code, std::move(message), detail));
}

using Switch = std::shared_ptr<Guarded<bool>>;

// ---------------------------------------------------------------------------------------------------------
// Construction steps of services that live elsewhere. Each is one small call; the service's owner fills it in
// when the service lands (until then the member stays empty).

struct EngineServices {
  std::shared_ptr<TranslationService> translation;
  std::shared_ptr<SpeechService> speech;
};

EngineServices build_engine_services(const std::shared_ptr<DbPool>& pool, const std::shared_ptr<SecretStore>& store) {
  EngineServices engine;
  engine.translation = std::make_shared<TranslationService>(pool, store);
  // SpeechService(pool, store).
  return engine;
}

std::shared_ptr<SettingsService> build_settings_service(const std::shared_ptr<DbPool>& /*pool*/,
                                                        const std::shared_ptr<SecretStore>& /*store*/,
                                                        const Switch& /*double_copy*/, const Switch& /*alt_space*/) {
  // SettingsService(pool, store, double_copy, alt_space).
  return nullptr;
}

// The settings service's per-key read: the stored text, or none when the key has no row.
Expected<std::optional<std::string>, AppError> read_preference(const std::shared_ptr<SettingsService>& /*settings*/,
                                                              DbPool& pool, std::string_view key) {
  auto v = repo::settings::get_value(pool, key);
  if (!v) return unexpected(AppError::database(v.error().text()));
  return std::move(v).value();
}

// Applies the two hotkey switches to the shared cells.
void apply_runtime_switches(const std::shared_ptr<SettingsService>& /*settings*/, const Switch& double_copy,
                            const Switch& alt_space, bool double_copy_on, bool alt_space_on) {
  double_copy->set(double_copy_on);
  alt_space->set(alt_space_on);
}

// ---------------------------------------------------------------------------------------------------------

}  // namespace

StartupResult initialize_core_services(shell::Shell& shell) {
  CoreStartupDeps deps;
  deps.data_dir = [&shell]() -> Expected<std::filesystem::path, std::string> { return shell.app_data_dir(); };
  return initialize_core_services_with(deps);
}

StartupResult initialize_core_services_with(const CoreStartupDeps& deps) {
  auto step = [&](CoreStartupStep s, DbPool* pool) {
    if (deps.before_step) deps.before_step(s, pool);
  };

  step(CoreStartupStep::Database, nullptr);
  LOGGER().log("INFO", "正在初始化数据库...");
  auto opened = initialize_db(deps.data_dir);
  if (!opened) return fail(kDatabaseInitFailed, "数据库初始化失败。请确认应用数据目录可写后重试。", opened.error());
  LOGGER().log("INFO", "数据库初始化成功");
  std::shared_ptr<DbPool> pool = std::move(opened).value();

  step(CoreStartupStep::SecretStore, pool.get());
  auto probed = deps.open_secret_store ? deps.open_secret_store() : runtime_secret_store();
  if (!probed)
    return fail(kSecretStoreInitFailed, "Windows 凭据管理器或 macOS 钥匙串暂时不可用。", probed.error());
  std::shared_ptr<SecretStore> store = std::move(probed).value();

  step(CoreStartupStep::SecretMigration, pool.get());
  if (auto migrated = migrate_legacy_secrets(*pool, *store, deps.legacy_key); !migrated)
    return fail(kSecretMigrationFailed, "旧 API Key 迁移失败，原数据已保留。请检查系统安全存储后重试。",
                migrated.error());

  step(CoreStartupStep::Services, pool.get());
  EngineServices engine = build_engine_services(pool, store);
  auto double_copy = std::make_shared<Guarded<bool>>(true);
  auto alt_space = std::make_shared<Guarded<bool>>(true);
  auto settings = build_settings_service(pool, store, double_copy, alt_space);

  step(CoreStartupStep::Preferences, pool.get());
  // The six keys in order, stopping at the first failure; the texts fall back to their defaults unchanged,
  // and only the two switches are used further.
  bool switches[2] = {true, true};
  for (std::size_t i = 0; i < kPreferenceKeys.size(); ++i) {
    auto value = read_preference(settings, *pool, kPreferenceKeys[i]);
    if (!value) return fail(kPreferencesLoadFailed, "应用偏好读取失败。", value.error().display());
    if (i >= 4) switches[i - 4] = parse_enabled_setting(*value, true);
  }
  apply_runtime_switches(settings, double_copy, alt_space, switches[0], switches[1]);

  step(CoreStartupStep::DevMode, pool.get());
  auto dev_mode = repo::settings::get_value(*pool, "dev_mode");
  if (!dev_mode) return fail(kSettingsLoadFailed, "应用设置读取失败。", dev_mode.error().text());

  step(CoreStartupStep::AppState, pool.get());
  auto state = std::make_shared<AppState>();
  state->settings_service = std::move(settings);
  state->db_pool = pool;
  state->window_state = std::make_shared<WindowState>();
  state->dev_mode_enabled = std::make_shared<Guarded<bool>>(*dev_mode == "true");
  state->tray_slot = std::make_shared<Guarded<std::optional<TrayIconHandle>>>();
  state->double_copy_enabled = std::move(double_copy);
  state->alt_space_enabled = std::move(alt_space);
  state->translation_service = std::move(engine.translation);
  state->speech_service = std::move(engine.speech);
  return std::shared_ptr<const AppState>(std::move(state));
}

}  // namespace tervia
