#pragma once
// Developer mode: one flag of `AppState`, turned on (never off) by `enable_dev_mode`, stored as the
// setting `dev_mode` = "true".
#include <functional>
#include <string>

#include "services/application.hpp"
#include "shell/shell.hpp"

namespace tervia {

// Writes the stored setting; the database error's text on failure.
using DevModeStore = std::function<Expected<void, std::string>(const AppState&)>;
Expected<void, std::string> store_dev_mode_setting(const AppState& state);

// Sets the flag, stores it, rebuilds the tray menu and emits "dev-mode-changed" (true). Already on: returns
// at once. A failed write clears the flag again, so that a retry really retries.
shell::Status enable_dev_mode(shell::Shell& shell, const AppState& state,
                              const DevModeStore& store = store_dev_mode_setting);

}  // namespace tervia
