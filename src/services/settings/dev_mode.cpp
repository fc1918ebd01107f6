#include "services/settings/dev_mode.hpp"

#include <utility>

#include "services/desktop/tray.hpp"
#include "services/storage/database.hpp"

namespace tervia {

Expected<void, std::string> store_dev_mode_setting(const AppState& state) {
  if (!state.db_pool) return unexpected(std::string("database pool is not available"));
  auto written = state.db_pool->execute(
      "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('dev_mode', 'true', CURRENT_TIMESTAMP)");
  if (!written) return unexpected(written.error().text());
  return {};
}

shell::Status enable_dev_mode(shell::Shell& shell, const AppState& state, const DevModeStore& store) {
  if (state.dev_mode_enabled) {
    // Check-and-set under the flag's lock; a poisoned lock skips the write and goes on.
    const auto was_on = state.dev_mode_enabled->with([](bool& on) { return std::exchange(on, true); });
    if (was_on && *was_on) return {};
  }
  if (auto stored = store(state); !stored) {
    // Left on, the flag would make every retry answer success without storing anything.
    if (state.dev_mode_enabled) state.dev_mode_enabled->set(false);
    return unexpected(stored.error());
  }
  refresh_tray_menu(shell, state);
  (void)shell.emit("dev-mode-changed", ojson(true));
  return {};
}

}  // namespace tervia
