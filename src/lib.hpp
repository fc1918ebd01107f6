#pragma once
// The program: wires the shell, the hooks and the dispatcher, and runs the event loop.
#include <functional>
#include <memory>
#include <string_view>

#include "commands/registry.hpp"
#include "services/application.hpp"
#include "shell/shell.hpp"
#include "utils/expected.hpp"
#include "utils/worker_pool.hpp"

namespace tervia {

using CoreStartup = std::function<Expected<std::shared_ptr<const AppState>, StartupErrorInfo>(shell::Shell&)>;

// What the wiring uses; every empty member takes the program's own.
struct AppOptions {
  CoreStartup core_startup;                           // initialize_core_services on the Secret Service
  std::function<void(shell::Shell&)> start_listener;  // the keyboard listener's start
  WorkerPool* pool = nullptr;                         // async_runtime()
  std::shared_ptr<const commands::CommandRegistry> registry;  // build_command_registry()
  std::shared_ptr<ManagedState> managed;              // a fresh one (tests pass their own to look at it)
};

// The program's entry: the first log line, the application context on an 8 MiB thread, the shell, the hooks,
// the event loop. Returns the event loop's exit code.
int run();

// The same with a given shell (tests drive it with the fake shell): logs the first line, installs the hooks
// and runs the shell's event loop.
int run_with_shell(shell::Shell& shell, AppOptions options = {});

// The hooks that `run` hands to the shell. They share one managed state (`options.managed`): the setup
// settles and installs it, the dispatcher, the listener's handlers and the auto-hide task read it.
shell::Hooks make_hooks(AppOptions options);

// The setup hook: runs the core start-up on its own thread while the main thread waits, installs its state
// in `managed` and starts the listener, the tray and the main window, or leaves the program in its failed
// state. An error is fatal.
shell::Status setup_app(shell::Shell& shell, ManagedState& managed, const AppOptions& options);

// Close requests on the six windows hide them instead (returns true: the close is cancelled); `main`
// losing the focus starts the auto-hide task on `pool`, which reads the state installed in `managed`.
bool handle_window_event(shell::Shell& shell, std::shared_ptr<const ManagedState> managed, std::string_view label,
                         shell::WindowEventKind kind, WorkerPool& pool);

// Reopen: `main` centred, shown and focused.
void handle_run_event(shell::Shell& shell, shell::RunEventKind kind);

// A later launch: `main` shown and focused where it is.
void handle_second_instance(shell::Shell& shell);

}  // namespace tervia
