#pragma once
// The core start-up: database, key store probe, legacy key migration, services, preferences, developer
// mode, and last the application state. Runs on its own thread while the main thread waits; it must not
// call window operations of the shell (the main thread is blocked meanwhile).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/application.hpp"
#include "services/storage/database_init.hpp"
#include "services/secrets/encryption.hpp"
#include "services/secrets/secret_store.hpp"
#include "utils/expected.hpp"

namespace tervia {
namespace shell { class Shell; }

enum class CoreStartupStep { Database, SecretStore, SecretMigration, Services, Preferences, DevMode, AppState };

// Reaches the key store, or says why it cannot; the wiring chooses the platform's store.
using SecretStoreOpener = std::function<Expected<std::shared_ptr<SecretStore>, std::string>()>;

// What the start-up takes from outside; tests hand in their own.
struct CoreStartupDeps {
  DataDirSource data_dir;
  SecretStoreOpener open_secret_store;
  std::optional<LegacyKey> legacy_key = built_in_legacy_key();
  // Called just before each step runs, with the pool once there is one (tests inject faults here).
  std::function<void(CoreStartupStep, DbPool*)> before_step;
};

// On success the application state to install; on failure the record of the failed step.
Expected<std::shared_ptr<const AppState>, StartupErrorInfo> initialize_core_services(shell::Shell& shell,
                                                                                     SecretStoreOpener open_secret_store);
Expected<std::shared_ptr<const AppState>, StartupErrorInfo> initialize_core_services_with(const CoreStartupDeps& deps);

}  // namespace tervia
