#include "services/dev_mode.hpp"

#include <utility>

#include "utils/tray.hpp"

namespace tervia {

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
  refresh_tray_menu(shell);
  (void)shell.emit("dev-mode-changed", ojson(true));
  return {};
}

}  // namespace tervia
