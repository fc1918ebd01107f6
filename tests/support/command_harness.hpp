#pragma once
// The fake shell wired with the program's hooks and dispatcher (no setup run), for tests that call commands
// the way a page does: `h.shell.call("name", R"({...})", "label")`.
#include <memory>

#include "commands/registry.hpp"
#include "services/application.hpp"
#include "support/fake_shell.hpp"
#include "utils/worker_pool.hpp"

namespace tervia::testing {

// An `AppState` with every cell present and no services (fill in what a test needs).
std::shared_ptr<AppState> make_test_app_state(bool dev_mode = false);

struct CommandHarness {
  // The managed state the hooks share (no setup runs: install a state with `install_state`).
  std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
  FakeShell shell;
  WorkerPool pool{2, 16};

  // Null: the program's full registry.
  explicit CommandHarness(std::shared_ptr<const commands::CommandRegistry> registry = nullptr);
  // Installs (and returns) a test `AppState`.
  std::shared_ptr<AppState> install_state(bool dev_mode = false);
};

}  // namespace tervia::testing
