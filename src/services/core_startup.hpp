#pragma once
// The core start-up: database, key store probe, legacy key migration, services, preferences, developer
// mode, and last the application state. Runs on its own thread while the main thread waits; it must not
// call window operations of the shell (the main thread is blocked meanwhile).
#include <memory>

#include "services/application.hpp"
#include "utils/expected.hpp"

namespace tervia {
namespace shell { class Shell; }

// On success the application state to install; on failure the record of the failed step.
Expected<std::shared_ptr<const AppState>, StartupErrorInfo> initialize_core_services(shell::Shell& shell);

}  // namespace tervia
