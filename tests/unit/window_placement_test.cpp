/*
 * Tests where windows are placed, how they follow the current workspace and when the main window
 * hides itself. Each function gets a fake shell whose monitors, cursor, focus and failures are set
 * beforehand, and the outcome is read from the window state and the recorded operations. Placement
 * puts a window at the horizontal centre, 5 % of the monitor height below its top. Automatic
 * hiding also reads an AppState from a slot and waits through a replaceable sleeper, so the tests
 * need not wait.
 */
#include "services/desktop/window.hpp"

#include <gtest/gtest.h>

#include "services/logger.hpp"
#include "services/translation/translation_service.hpp"
#include "support/fake_shell.hpp"
#include "support/translation_fakes.hpp"

using namespace tervia;
using tervia::testing::FakeShell;
using tervia::testing::FakeWindow;

namespace {
shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::string name = "m") {
  return shell::Monitor{std::move(name), {x, y}, {w, h}, {x, y}, {w, h}, 1.0};
}

// Position (7, 7) is no placement result in these tests, so finding it afterwards shows that the
// window was not moved. monitor_index points into the list given to set_monitors; none puts the
// window on no monitor.
FakeWindow window_of_width(std::uint32_t width, std::optional<std::size_t> monitor_index = 0) {
  FakeWindow w;
  w.outer_size = {width, 400};
  w.inner_size = {width, 372};
  w.position = {7, 7};
  w.monitor = monitor_index;
  return w;
}
}  // namespace

// x is the monitor's x + (monitor width - window width) / 2, y its y + 5 % of its height: for the
// second row 800 + 340 / 2 = 970 and -100 + 24 = -76. The subtraction has to be signed, since a
// window may be wider than its monitor.
TEST(TopCenterPosition, WrittenExamplesAndEdges) {
  struct Case {
    shell::Monitor m;
    std::uint32_t width;
    shell::PhysicalPosition expected;
  } cases[] = {
      {monitor(0, 0, 800, 600), 300, {250, 30}},
      {monitor(800, -100, 640, 480), 300, {970, -76}},
      {monitor(0, 0, 500, 999), 503, {-1, 49}},      // wider than the monitor: -3 / 2 = -1
      {monitor(-1920, -1080, 1920, 1080), 600, {-1260, -1026}},
      {monitor(0, 0, 1, 19), 0, {0, 0}},              // 0.95 truncated toward zero
  };
  for (const auto& c : cases) EXPECT_EQ(top_center_position(c.m, c.width), c.expected) << c.m.size.width;
}

TEST(CenterWindowOnScreen, UsesTheWindowsOwnMonitorOrLeavesItAlone) {
  FakeShell shell;
  shell.set_monitors({monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024)});
  shell.set_window("about", window_of_width(500, 1));
  ASSERT_TRUE(center_window_on_screen(shell, "about"));
  // From the second monitor: 1920 + (1280 - 500) / 2 = 2310, and 1024 * 0.05 = 51.2 is cut to 51.
  EXPECT_EQ(shell.window("about").position, (shell::PhysicalPosition{2310, 51}));

  shell.set_window("about", window_of_width(500, std::nullopt));
  // The first placement recorded a set_position that would spoil the check for none.
  shell.clear_records();
  EXPECT_TRUE(center_window_on_screen(shell, "about"));
  EXPECT_TRUE(shell.ops_named("set_position").empty());
  EXPECT_EQ(shell.window("about").position, (shell::PhysicalPosition{7, 7}));

  // Having no monitor counts as success, but a failed monitor query is passed on.
  shell.fail("current_monitor", "monitor query failed");
  EXPECT_EQ(center_window_on_screen(shell, "about").error(), "monitor query failed");
}

// The search goes from the monitor under the cursor to the window's current one, then to the
// primary, and ends in an error. A monitor includes its left and top edges but not its right and
// bottom ones, so x = 1920 belongs to monitor 1: 1920 + (1000 - 600) / 2 = 2120.
TEST(CenterWindowOnActiveScreen, MonitorUnderTheCursorWithFallbacks) {
  struct Case {
    const char* what;
    shell::PhysicalPosition cursor;
    std::optional<std::size_t> window_monitor;
    std::optional<std::size_t> primary;
    std::optional<shell::PhysicalPosition> expected;  // none: the error
  };
  // Monitor 0: 0..1920 x 0..1080; monitor 1 begins at the right edge; monitor 2 overlaps monitor 0.
  const std::vector<shell::Monitor> monitors{monitor(0, 0, 1920, 1080), monitor(1920, 0, 1000, 800),
                                             monitor(100, 100, 800, 600)};
  const Case cases[] = {
      {"inside the first", {500, 500}, 0, 0, shell::PhysicalPosition{660, 54}},
      {"overlap: first in the list wins", {200, 200}, 0, 0, shell::PhysicalPosition{660, 54}},
      {"right edge belongs to the next", {1920, 10}, 0, 0, shell::PhysicalPosition{2120, 40}},
      {"bottom edge is outside: current monitor", {10, 1080}, 1, 0, shell::PhysicalPosition{2120, 40}},
      {"outside, no current: primary", {-5, -5}, std::nullopt, 0, shell::PhysicalPosition{660, 54}},
      {"outside, nothing", {-5, -5}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new shell for each row keeps the set_position check in the error branch free of earlier
    // rows.
    FakeShell shell;
    shell.set_monitors(monitors);
    shell.set_primary_monitor(c.primary);
    shell.set_cursor(c.cursor);
    shell.set_window("main", window_of_width(600, c.window_monitor));
    auto r = center_window_on_active_screen(shell, "main");
    if (c.expected) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(shell.window("main").position, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), "无法获取显示器信息");
      EXPECT_TRUE(shell.ops_named("set_position").empty());
    }
  }
}

// Query failures are not treated alike: a failed cursor query ends the call with its error, while
// a failed current_monitor query only moves the search on to the primary monitor.
TEST(CenterWindowOnActiveScreen, NoMonitorsAtAllAndQueryFailures) {
  FakeShell shell;
  shell.set_monitors({});
  EXPECT_EQ(center_window_on_active_screen(shell, "main").error(), "无法获取显示器信息");
  FakeShell failing;
  failing.fail("cursor_position", "no pointer");
  EXPECT_EQ(center_window_on_active_screen(failing, "main").error(), "no pointer");
  FakeShell failing_current;
  failing_current.set_cursor({-1, -1});
  failing_current.fail("current_monitor", "x");
  ASSERT_TRUE(center_window_on_active_screen(failing_current, "main"));  // falls through to the primary
  EXPECT_EQ(failing_current.window("main").position, (shell::PhysicalPosition{660, 54}));
}

TEST(EnsureWindowOnCurrentSpace, SetOnceAndLoggedOnce) {
  FakeShell shell;
  // The logger is shared between tests, so it is emptied before its entries are counted.
  LOGGER().clear();
  ensure_window_on_current_space(shell, "main");
  // The repeat for the same shell and label must neither set the behaviour again nor log a second
  // entry.
  ensure_window_on_current_space(shell, "main");
  EXPECT_EQ(shell.ops_named("move_to_active_workspace").size(), 1u);
  const auto logs = LOGGER().get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "DEBUG");
  EXPECT_EQ(logs[0].message, "已为窗口 main 启用跟随当前桌面，当前行为: 每次显示时将 _NET_WM_DESKTOP 设为当前桌面");
}

TEST(EnsureWindowOnCurrentSpace, ANewShellAtAReusedAddressIsSetAgain) {
  std::optional<FakeShell> shell;
  for (int run = 0; run < 2; ++run) {
    // emplace destroys the previous shell and builds the next one inside the optional, at the same
    // address. A memory of finished windows that went by the address alone would skip the second
    // run and leave zero operations.
    shell.emplace();  // the same storage each time
    ensure_window_on_current_space(*shell, "main");
    EXPECT_EQ(shell->ops_named("move_to_active_workspace").size(), 1u) << "run " << run;
  }
}

namespace {
// Fixture with "main" already visible, so that hiding it can be observed. The state is built but
// not put into the slot; a test that needs it calls install itself. The sleeper notes the
// requested delay and returns at once.
struct AutoHide : ::testing::Test {
  FakeShell shell;
  AppStateSlot slot;
  std::shared_ptr<AppState> state = [] {
    auto s = std::make_shared<AppState>();
    s->window_state = std::make_shared<WindowState>();
    return s;
  }();
  std::vector<std::chrono::milliseconds> slept;
  Sleeper sleeper = [this](std::chrono::milliseconds d) { slept.push_back(d); };
  void SetUp() override { (void)shell.show("main"); }
};
}  // namespace

TEST_F(AutoHide, HidesAfterFiftyMilliseconds) {
  slot.install(state);
  auto_hide_main_window(shell, slot, "main", sleeper);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)});
  EXPECT_FALSE(shell.window("main").visible);
}

// Three separate reasons to keep the window, tried in turn on one shell: no state, focus regained,
// pinned.
TEST_F(AutoHide, KeptWhenFocusedAgainPinnedOrWithoutState) {
  auto_hide_main_window(shell, slot, "main", sleeper);  // no AppState
  EXPECT_TRUE(shell.window("main").visible);
  slot.install(state);
  (void)shell.set_focus("main");
  auto_hide_main_window(shell, slot, "main", sleeper);  // focused again
  EXPECT_TRUE(shell.window("main").visible);
  // Takes the focus from "main" again, so that the pin alone keeps it visible in the last call.
  shell.run_on_main([&] { (void)shell.set_focus("settings"); });
  state->window_state->set_pinned(true);
  auto_hide_main_window(shell, slot, "main", sleeper);
  EXPECT_TRUE(shell.window("main").visible);
  EXPECT_TRUE(shell.ops_named("hide").empty());
}

TEST_F(AutoHide, FailedFocusQueryCountsAsUnfocused) {
  slot.install(state);
  (void)shell.set_focus("main");
  // "main" does hold the focus, which would keep it visible as in the test above; only the failed
  // query lets it be hidden.
  shell.fail("is_focused", "gone");
  auto_hide_main_window(shell, slot, "main", sleeper);
  EXPECT_FALSE(shell.window("main").visible);
}

TEST_F(AutoHide, KeptWhileATranslationRunsAndHiddenAfterItEnds) {
  state->translation_service =
      std::make_shared<TranslationService>(std::make_shared<tervia::testing::FakeTranslationStore>(), nullptr);
  slot.install(state);
  // The open session is the only thing that changes between the two calls: the window stays while
  // it runs and hides once it is finished.
  const auto session = state->translation_service->sessions().begin();
  auto_hide_main_window(shell, slot, "main", sleeper);
  EXPECT_TRUE(shell.window("main").visible);
  state->translation_service->sessions().finish(session.request_id);
  auto_hide_main_window(shell, slot, "main", sleeper);
  EXPECT_FALSE(shell.window("main").visible);
}
