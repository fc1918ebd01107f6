#include "services/core_startup.hpp"

namespace tervia {

// Placeholder until the storage and service steps land: a start-up with no services.
Expected<std::shared_ptr<const AppState>, StartupErrorInfo> initialize_core_services(shell::Shell&) {
  auto state = std::make_shared<AppState>();
  state->window_state = std::make_shared<WindowState>();
  state->dev_mode_enabled = std::make_shared<Guarded<bool>>(false);
  state->tray_slot = std::make_shared<Guarded<std::optional<TrayIconHandle>>>();
  state->double_copy_enabled = std::make_shared<Guarded<bool>>(true);
  state->alt_space_enabled = std::make_shared<Guarded<bool>>(true);
  return std::shared_ptr<const AppState>(std::move(state));
}

}  // namespace tervia
