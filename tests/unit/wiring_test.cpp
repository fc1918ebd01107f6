/*
 * Starts the whole application wiring on a fake shell and checks start-up, the tray, window events
 * and shutdown. A test picks a core start-up that succeeds, fails or throws; App::start passes it
 * to run_with_shell and returns the exit code, after which events can be fired at the same shell.
 * The managed state is shared with the wiring, so the start-up status and the AppState can be read
 * directly. Failures have to be injected before start, since start-up performs the operations they
 * affect.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/logger.hpp"
#include "support/command_harness.hpp"

using namespace tervia;
using tervia::testing::FakeShell;
using tervia::testing::kWindowLabels;
using shell::WindowEventKind;

namespace {

std::shared_ptr<AppState> make_state(bool dev_mode = false) { return tervia::testing::make_test_app_state(dev_mode); }

// Hands over the caller's own AppState, so a test that keeps its pointer can still change that
// state after the start, such as pinning the window.
CoreStartup succeeding(std::shared_ptr<AppState> state) {
  return [state](shell::Shell&) -> Expected<std::shared_ptr<const AppState>, StartupErrorInfo> { return state; };
}

CoreStartup failing() {
  return [](shell::Shell&) -> Expected<std::shared_ptr<const AppState>, StartupErrorInfo> {
    return unexpected(StartupErrorInfo::new_(ErrorCode::DatabaseInitFailed, "数据库初始化失败。请确认应用数据目录可写后重试。",
                                             "unable to open database file"));
  };
}

// Everything one run needs. Members are destroyed in reverse order, so the pool goes before the
// shell and the managed state.
struct App {
  // The wiring's managed state, passed in so that the test can look at it.
  std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
  FakeShell shell;
  WorkerPool pool{2, 8};
  std::atomic<int> listener_starts{0};
  int exit_code = -1;

  int start(CoreStartup core) {
    AppOptions options;
    options.core_startup = std::move(core);
    options.pool = &pool;
    options.managed = managed;
    // Counts the starts in place of running a hotkey listener, which shows whether start-up got
    // that far.
    options.start_listener = [this](shell::Shell&) { ++listener_starts; };
    exit_code = run_with_shell(shell, std::move(options));
    return exit_code;
  }
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& e : LOGGER().get_logs()) out.push_back(e.message);
    return out;
  }
};

std::vector<std::string> menu_ids(const std::vector<shell::MenuItem>& menu) {
  std::vector<std::string> ids;
  for (const auto& item : menu) ids.push_back(item.id);
  return ids;
}

}  // namespace

TEST(Wiring, SuccessfulStartUp) {
  LOGGER().clear();
  App app;
  ASSERT_EQ(app.start(succeeding(make_state())), 0);
  const auto logs = app.log_messages();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "应用启动中...");
  EXPECT_EQ(logs[1], "开始初始化应用...");
  // Only the first two and the last four messages are compared, which leaves room for others
  // logged in between.
  EXPECT_EQ(std::vector<std::string>(logs.end() - 4, logs.end()),
            (std::vector<std::string>{"正在启动热键监听器...", "正在初始化系统托盘...", "系统托盘初始化完成",
                                      "应用初始化完成"}));

  EXPECT_EQ(app.managed->startup.status(), StartupStatus::ready());
  ASSERT_NE(app.managed->app_state.get(), nullptr);
  EXPECT_EQ(app.listener_starts.load(), 1);

  const auto tray = app.shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(menu_ids(tray->menu), (std::vector<std::string>{"show", "settings", "history", "about", "quit"}));
  // The empty fallback makes sure that a slot never filled does not compare equal to the tray's
  // handle.
  EXPECT_EQ(app.managed->app_state.get()->tray_slot->get_or(std::nullopt), tray->handle);

  // Shown on the current workspace first, then centred at the top, shown and focused.
  EXPECT_EQ(app.shell.changes(), (std::vector<std::string>{"move_to_active_workspace main", "set_position main",
                                                           "show main", "set_focus main"}));
  // A window 600 wide on a 1920 x 1080 monitor: (1920 - 600) / 2 = 660 and 1080 * 0.05 = 54.
  EXPECT_EQ(app.shell.window("main").position, (shell::PhysicalPosition{660, 54}));
  EXPECT_TRUE(app.shell.window("main").visible);
  EXPECT_TRUE(app.shell.window("main").focused);
  EXPECT_EQ(dump_json(app.shell.call("get_startup_status").value), R"({"status":"ready"})");
}

TEST(Wiring, DeveloperModeAtStartAddsTheLogsItem) {
  App app;
  app.start(succeeding(make_state(true)));
  EXPECT_EQ(menu_ids(app.shell.tray()->menu),
            (std::vector<std::string>{"show", "settings", "history", "about", "logs", "quit"}));
}

// The core start-up runs away from the main thread, so what it sees is kept in atomics and checked
// after start has returned. While it runs, the status must be initializing and the AppState slot
// still empty.
TEST(Wiring, StatusNeverReadyBeforeAppStateAndNeverChangesAfter) {
  App app;
  std::atomic<bool> saw_initializing{false};
  std::atomic<bool> off_main{false};
  auto state = make_state();
  app.start([&](shell::Shell& s) -> Expected<std::shared_ptr<const AppState>, StartupErrorInfo> {
    saw_initializing = app.managed->startup.status() == StartupStatus::initializing() && !app.managed->app_state.get();
    off_main = !s.on_main_thread();
    return std::shared_ptr<const AppState>(state);
  });
  EXPECT_TRUE(saw_initializing.load());
  EXPECT_TRUE(off_main.load());
  // The status is settled by now, so this late failure must not replace ready.
  app.managed->startup.set_failed(StartupErrorInfo::new_(ErrorCode::StartupTaskFailed, "m", "d"));
  EXPECT_EQ(dump_json(app.shell.call("get_startup_status").value), R"({"status":"ready"})");
}

// A failed core start-up does not end the program: the exit code is 0 and the main window appears
// so that the error can be shown. Centring, the tray and the listener are left out, as is the
// AppState.
TEST(Wiring, FailedStartUpKeepsRunningWithMainShownUncentred) {
  LOGGER().clear();
  App app;
  ASSERT_EQ(app.start(failing()), 0);
  EXPECT_FALSE(app.shell.fatal_error());
  const auto status = app.shell.call("get_startup_status").value;
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"]["code"], "DATABASE_INIT_FAILED");
  EXPECT_EQ(app.shell.changes(),
            (std::vector<std::string>{"move_to_active_workspace main", "show main", "set_focus main"}));
  EXPECT_FALSE(app.shell.tray());
  EXPECT_EQ(app.listener_starts.load(), 0);
  EXPECT_EQ(app.managed->app_state.get(), nullptr);
  const auto logs = app.log_messages();
  EXPECT_EQ(logs.back(), "应用核心服务初始化失败: DATABASE_INIT_FAILED: unable to open database file");
  // Commands that need the AppState answer with an error after such a start, while get_logs and
  // get_startup_status work without it.
  EXPECT_EQ(app.shell.call("get_main_pinned").value,
            ojson("state not managed for field `state` on command `get_main_pinned`. You must call `.manage()` "
                  "before using this command"));
  EXPECT_TRUE(app.shell.call("get_logs").ok);
  // Settled: a later write changes nothing.
  app.managed->startup.set_ready();
  EXPECT_EQ(app.shell.call("get_startup_status").value["status"], "failed");
}

TEST(Wiring, ThrowingStartUpIsAFailedStartUp) {
  App app;
  // An exception is turned into the same failed status as a returned error, with its what() text
  // as the detail.
  app.start([](shell::Shell&) -> Expected<std::shared_ptr<const AppState>, StartupErrorInfo> {
    throw std::runtime_error("disk on fire");
  });
  const auto status = app.managed->startup.status();
  ASSERT_EQ(status.kind, StartupStatus::Kind::Failed);
  EXPECT_EQ(status.error->detail, "disk on fire");
  EXPECT_TRUE(app.shell.window("main").visible);
}

// Unlike a failed core start-up, a tray that cannot be created stops the program: the exit code is
// not zero and the shell holds a fatal error.
TEST(Wiring, TrayFailureIsFatal) {
  App app;
  app.shell.fail("create_tray", "no status notifier");
  EXPECT_NE(app.start(succeeding(make_state())), 0);
  EXPECT_EQ(app.shell.fatal_error(), "Failed to setup app: no status notifier");
}

// Without "main" there is nothing to place, show or focus, but the rest of start-up goes on and
// the tray is still created.
TEST(Wiring, MissingMainWindowSkipsItsSteps) {
  App app;
  app.shell.remove_window("main");
  EXPECT_EQ(app.start(succeeding(make_state())), 0);
  EXPECT_TRUE(app.shell.changes().empty());
  EXPECT_TRUE(app.shell.tray());
}

TEST(Wiring, WindowOperationErrorsAreIgnored) {
  LOGGER().clear();
  App app;
  app.shell.fail("show", "cannot show");
  app.shell.fail("set_position", "cannot move");
  app.shell.fail("move_to_active_workspace", "no native window");
  EXPECT_EQ(app.start(succeeding(make_state())), 0);
  EXPECT_EQ(app.managed->startup.status(), StartupStatus::ready());
  // Focus is still requested although show failed, unlike in the settings command, where a failed
  // show ends the call.
  EXPECT_EQ(app.shell.ops_named("set_focus").size(), 1u);
  // Entries 0 and 1 are the two opening start-up messages, so the workspace failure comes third.
  // rfind from position 0 returns 0 only for a matching prefix, which lets the message carry more
  // text after it.
  EXPECT_EQ(app.log_messages()[2].rfind("获取窗口 main 的 X11 窗口失败，无法设置桌面行为: no native window", 0), 0u);
}

TEST(Wiring, CloseRequestsHideTheSixWindows) {
  App app;
  app.start(succeeding(make_state()));
  for (const char* label : kWindowLabels) {
    // Showing the window first makes sure that it is the close request that leaves it invisible.
    app.shell.run_on_main([&] { (void)app.shell.show(label); });
    EXPECT_TRUE(app.shell.request_close(label)) << label;
    EXPECT_TRUE(app.shell.window_exists(label)) << label;
    EXPECT_FALSE(app.shell.window("main").visible && std::string(label) == "main");
    EXPECT_FALSE(app.shell.window(label).visible) << label;
  }
  // The close request is taken over only for the application's own windows; for another label
  // request_close returns false.
  app.shell.add_window("other");
  EXPECT_FALSE(app.shell.request_close("other"));
}

// Started with a failed core on purpose: bringing "main" forward needs no AppState. No
// set_position is expected, so the window stays where the user left it.
TEST(Wiring, SecondInstanceShowsMainWhereItIs) {
  App app;
  app.start(failing());
  app.shell.run_on_main([&] { (void)app.shell.hide("main"); });
  app.shell.clear_records();
  app.shell.second_instance();
  EXPECT_EQ(app.shell.changes(), (std::vector<std::string>{"show main", "set_focus main"}));
}

TEST(Wiring, ReopenCentresShowsAndFocusesMain) {
  App app;
  app.start(succeeding(make_state()));
  // Moved off its usual place so that the centring on reopen has something to correct.
  app.shell.run_on_main([&] { (void)app.shell.set_position("main", {5, 5}); });
  app.shell.clear_records();
  app.shell.run_event(shell::RunEventKind::Reopen);
  EXPECT_EQ(app.shell.changes(), (std::vector<std::string>{"set_position main", "show main", "set_focus main"}));
  EXPECT_EQ(app.shell.window("main").position, (shell::PhysicalPosition{660, 54}));
  app.shell.clear_records();
  // An exit request must not touch any window.
  app.shell.run_event(shell::RunEventKind::ExitRequested);
  EXPECT_TRUE(app.shell.changes().empty());
}

TEST(Wiring, TrayQuitExitsWithZero) {
  App app;
  app.start(succeeding(make_state()));
  app.shell.click_tray_item("quit");
  EXPECT_EQ(app.shell.exit_code(), 0);
}

TEST(Wiring, MainLosingFocusHidesItUnlessPinned) {
  App app;
  auto state = make_state();
  app.start(succeeding(state));
  ASSERT_TRUE(app.shell.window("main").visible);

  // Another window losing the focus does nothing; `main` losing it hides it about 50 ms later.
  app.shell.window_event("settings", WindowEventKind::Unfocused);
  // The focus really has to leave "main" before the event, because the delayed task asks again and
  // keeps a focused window.
  app.shell.run_on_main([&] { (void)app.shell.set_focus("settings"); });
  app.shell.window_event("main", WindowEventKind::Unfocused);
  // Hiding happens in a later task, so the test waits for the operation before it counts. Exactly
  // one hide also shows that the event from "settings" caused none.
  ASSERT_TRUE(app.shell.wait_for_op("hide"));
  EXPECT_EQ(app.shell.ops_named("hide").size(), 1u);
  EXPECT_EQ(app.shell.ops_named("hide")[0].label, "main");

  // Pinned: the task runs (it asks for the focus) but leaves the window alone.
  state->window_state->set_pinned(true);
  app.shell.run_on_main([&] { (void)app.shell.show("main"); });
  // Removes the focus query of the first task; otherwise the wait below could be met by that old
  // record before the pinned run has begun.
  app.shell.clear_records();
  app.shell.window_event("main", WindowEventKind::Unfocused);
  ASSERT_TRUE(app.shell.wait_for_op("is_focused"));
  app.shell.window_event("main", WindowEventKind::Focused);
  EXPECT_TRUE(app.shell.ops_named("hide").empty());
}
