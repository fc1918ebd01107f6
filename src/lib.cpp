/*
 * Starts the program and connects the shell's hooks to the application's services. run builds the
 * application context, creates the GTK shell and gives it the hooks from make_hooks; the shell
 * then calls setup_app, which starts the core services, installs the shared state, starts the
 * hotkey listener, creates the tray and shows the main window. The hooks share one set of options,
 * one dispatcher and one managed state through shared pointers. A failed core start does not end
 * the program: it is recorded and the main window is still shown.
 */
#include "lib.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <exception>

#include "commands/all.hpp"
#include "commands/dispatcher.hpp"
#include "platform/secret_service_store.hpp"
#include "services/core_startup.hpp"
#include "services/desktop/tray.hpp"
#include "services/desktop/window.hpp"
#include "services/hotkey/permission_watch.hpp"
#include "services/hotkey/summon.hpp"
#include "services/hotkey/x11_environment.hpp"
#include "services/logger.hpp"
#include "services/settings/settings_service.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "utils/stack_thread.hpp"
#include "utils/thread_start.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// The longest that quitting waits for commands already running.
constexpr std::chrono::milliseconds kQuitDrainBound{2000};

// The core start-up on the desktop's Secret Service.
Expected<std::shared_ptr<const AppState>, StartupErrorInfo> default_core_startup(shell::Shell& shell) {
  return initialize_core_services(shell, runtime_secret_store);
}

// With SIGPIPE ignored, writing to a closed pipe or socket fails with an error instead of ending
// the process.
void begin_run() {
  std::signal(SIGPIPE, SIG_IGN);
  LOGGER().log("INFO", "应用启动中...");
}

// Fills only what the caller left empty. The managed state has to be set before the default
// listener, whose closure keeps a pointer to it.
AppOptions with_defaults(AppOptions options) {
  if (!options.core_startup) options.core_startup = default_core_startup;
  if (!options.pool) options.pool = &async_runtime();
  if (!options.managed) options.managed = std::make_shared<ManagedState>();
  if (!options.start_listener)
    options.start_listener = [managed = std::shared_ptr<const ManagedState>(options.managed)](shell::Shell& s) {
      hotkey::start_listener(s, hotkey::x11_listener_environment(summoning(managed)));
    };
  if (!options.registry) options.registry = commands::build_command_registry();
  return options;
}

// Runs the core start-up on a thread of its own and waits for it; the start-up never touches the windows,
// so the blocked main thread cannot hold it up (a window call from it would fail after the shell's bounded
// wait rather than deadlock).
Expected<std::shared_ptr<const AppState>, StartupErrorInfo> run_core_startup(shell::Shell& shell,
                                                                               const CoreStartup& startup) {
  // Wraps a detail text in the one error code used for a start-up task that broke down, as opposed
  // to an error the start-up itself returned.
  auto failed = [](std::string detail) {
    return Expected<std::shared_ptr<const AppState>, StartupErrorInfo>(
        unexpected(StartupErrorInfo::new_(ErrorCode::StartupTaskFailed, "应用初始化任务异常。", detail)));
  };
  // Starts as a failure, so a result is there even if the worker stores none.
  Expected<std::shared_ptr<const AppState>, StartupErrorInfo> result = failed("初始化任务未完成");
  // An exception leaving a thread's function would end the process, so each one becomes a failed
  // result. The closure borrows result and startup by reference, which is sound because the join
  // below comes before the return.
  auto worker = start_thread("核心服务初始化", [&] {
    try {
      result = startup(shell);
    } catch (const std::exception& e) {
      result = failed(e.what());
    } catch (...) {
      result = failed("未知异常");
    }
  });
  if (!worker) return failed(std::move(worker).error());
  worker->join();
  return result;
}

// Done as far as possible: a missing window is skipped and failed calls are ignored, so that
// start-up and reopening go on.
void show_and_focus_main(shell::Shell& shell, bool centre) {
  if (!shell.window_exists(kMainWindow)) return;
  if (centre) (void)center_window_on_screen(shell, kMainWindow);
  (void)shell.show(kMainWindow);
  (void)shell.set_focus(kMainWindow);
}

}  // namespace

// A failed core start is logged and stored for the pages, and setup still returns success, so the
// window can appear. A tray that cannot be created is different: its error is returned to the
// shell, before the main window is shown.
shell::Status setup_app(shell::Shell& shell, ManagedState& managed, const AppOptions& options) {
  LOGGER().log("INFO", "开始初始化应用...");
  // No taskbar entry and no menu bar of our own: the shell creates the windows that way.
  if (shell.window_exists(kMainWindow)) ensure_window_on_current_space(shell, kMainWindow);

  auto started = run_core_startup(shell, options.core_startup ? options.core_startup : default_core_startup);
  if (started && *started) managed.app_state.install(*started);
  // Read back after the install, so both a failed start and a state that did not get installed
  // take the failure path below.
  const auto state = managed.app_state.get();
  if (!started || !state) {
    const StartupErrorInfo info =
        started ? StartupErrorInfo::new_(ErrorCode::StartupTaskFailed, "应用初始化任务异常。", "应用状态未安装")
                : started.error();
    LOGGER().log("ERROR", "应用核心服务初始化失败: " + info.display());
    managed.startup.set_failed(info);
    show_and_focus_main(shell, false);
    return {};
  }

  // Set only after the state is installed, so code that sees ready can rely on finding the state.
  managed.startup.set_ready();
  LOGGER().log("INFO", "正在启动热键监听器...");
  if (options.start_listener) options.start_listener(shell);
  TRY(create_app_tray(shell, *state));
  LOGGER().log("INFO", "应用初始化完成");
  show_and_focus_main(shell, true);
  return {};
}

// Gives true only for a close request on one of the application's own windows, which is hidden and
// so keeps its page for the next show. Other labels and events give false.
bool handle_window_event(shell::Shell& shell, std::shared_ptr<const ManagedState> managed, std::string_view label,
                         shell::WindowEventKind kind, WorkerPool& pool) {
  switch (kind) {
    case shell::WindowEventKind::CloseRequested:
      if (!is_app_window_label(label)) return false;
      (void)shell.hide(label);
      return true;
    case shell::WindowEventKind::Unfocused:
      // The hiding runs on the pool, so this handler returns at once. The label is only a view and
      // the task may run later, hence the owned copy; the shared pointer keeps the managed state
      // alive until then.
      if (label == kMainWindow) {
        (void)pool.submit([&shell, managed = std::move(managed), owned = std::string(label)] {
          auto_hide_main_window(shell, managed->app_state, owned);
        });
      }
      return false;
    default:
      return false;
  }
}

void handle_run_event(shell::Shell& shell, shell::RunEventKind kind) {
  if (kind == shell::RunEventKind::Reopen) show_and_focus_main(shell, true);
}

// A second launch brings the main window forward where it is, without centring it as a reopen
// does.
void handle_second_instance(shell::Shell& shell) { show_and_focus_main(shell, false); }

// The options are completed once and then shared, unchanged, by the closures. The dispatcher uses
// the same pool and managed state as setup, so commands see the state that setup_app installs.
shell::Hooks make_hooks(AppOptions options) {
  auto opts = std::make_shared<const AppOptions>(with_defaults(std::move(options)));
  auto dispatcher = std::make_shared<const commands::Dispatcher>(opts->registry, *opts->pool, opts->managed);
  shell::Hooks hooks;
  hooks.setup = [opts](shell::Shell& s) { return setup_app(s, *opts->managed, *opts); };
  hooks.window_event = [opts](shell::Shell& s, std::string_view label, shell::WindowEventKind kind) {
    return handle_window_event(s, opts->managed, label, kind, *opts->pool);
  };
  hooks.run_event = [dispatcher](shell::Shell& s, shell::RunEventKind kind) {
    // Quitting: a key change and its row end together, so the calls already running get a bounded while.
    if (kind == shell::RunEventKind::ExitRequested) (void)dispatcher->close_and_wait(kQuitDrainBound);
    handle_run_event(s, kind);
  };
  hooks.second_instance = [](shell::Shell& s) { handle_second_instance(s); };
  hooks.dispatch = [dispatcher](shell::Shell& s, shell::CommandCall call) {
    return dispatcher->dispatch_command(s, std::move(call));
  };
  // Gives an empty string while the state is not installed or when the preferences cannot be read.
  hooks.interface_locale = [opts]() -> std::string {
    const auto state = opts->managed->app_state.get();
    if (!state || !state->settings_service) return {};
    const auto preferences = state->settings_service->get_app_preferences();
    return preferences ? preferences->locale : std::string();
  };
  return hooks;
}

// Runs the same hooks on a shell supplied by the caller and returns its exit code, whereas run
// builds the GTK shell and ends the process itself.
int run_with_shell(shell::Shell& shell, AppOptions options) {
  begin_run();
  return shell.run(make_hooks(std::move(options)));
}

int run() {
  begin_run();
  // The application context (configuration and page files) is built on a thread with an 8 MiB stack.
  auto pages = std::make_shared<const shell::PageFileStore>(shell::stored_page_files());
  std::optional<shell::AppContext> context;
  // A failed build is thrown so that it leaves the thread as an error of this call. The context is
  // stored through the captured reference and is set only on success.
  auto built = run_on_stack_thread(kContextStackBytes, [&] {
    auto ctx = shell::build_app_context(pages);
    if (!ctx) throw std::runtime_error(ctx.error());
    context = std::move(*ctx);
  });
  // Tells a thread that could not be created from a build that failed on it; both exit with 101.
  // die must not return, since the context is dereferenced below.
  if (!built) {
    if (built.error().kind == StackThreadFailure::CannotCreate)
      die("unable to create thread with 8MiB stack: " + built.error().text, 101);
    die("generated application context failed while it was being created: " + built.error().text, 101);
  }
  auto gtk = shell::make_gtk_shell(*context);
  // Empty options, so with_defaults supplies every part.
  const int code = gtk->run(make_hooks({}));
  // The loop ends only in a later launch that handed over (or when the shell gives up); leave without
  // running static destructors under live threads.
  std::fflush(stdout);
  // _exit does not flush the stdio buffers, so output still held there would be lost without these
  // calls.
  std::fflush(stderr);
  _exit(code);
}

}  // namespace tervia
