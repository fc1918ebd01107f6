/*
 * Builds the application state that command tests use and starts the fake shell with the program's
 * hooks, leaving out their setup step so that a test installs a state itself.
 */
#include "support/command_harness.hpp"

#include "lib.hpp"

namespace tervia::testing {

std::shared_ptr<AppState> make_test_app_state(bool dev_mode) {
  auto state = std::make_shared<AppState>();
  state->window_state = std::make_shared<WindowState>();
  state->dev_mode_enabled = std::make_shared<Guarded<bool>>(dev_mode);
  state->tray_slot = std::make_shared<Guarded<std::optional<shell::TrayIconHandle>>>();
  state->double_copy_enabled = std::make_shared<Guarded<bool>>(true);
  state->alt_space_enabled = std::make_shared<Guarded<bool>>(true);
  return state;
}

CommandHarness::CommandHarness(std::shared_ptr<const commands::CommandRegistry> registry) {
  AppOptions options;
  options.pool = &pool;
  options.managed = managed;
  options.registry = std::move(registry);
  options.start_listener = [](shell::Shell&) {};
  auto hooks = make_hooks(std::move(options));
  // Cleared before `run` takes the hooks, so no application state is installed until
  // `install_state` is called.
  hooks.setup = nullptr;
  shell.run(std::move(hooks));
}

std::shared_ptr<AppState> CommandHarness::install_state(bool dev_mode) {
  auto state = make_test_app_state(dev_mode);
  // The hooks hold this same `managed` object, so they reach the installed state through it.
  managed->app_state.install(state);
  return state;
}

}  // namespace tervia::testing
