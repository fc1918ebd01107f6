/*
 * Calls window commands by name with JSON arguments on a fake shell, then compares the answer, the
 * fake windows and the recorded operations. A test first sets up monitors, windows and injected
 * failures, because the commands read them during the call. An answer carries ok and a value, and
 * the value is the error text when a command fails. Records pile up over a test, so they are
 * cleared wherever an exact list of later changes is expected.
 */
#include <gtest/gtest.h>

#include "support/command_harness.hpp"

using namespace tervia;
using tervia::testing::CommandHarness;
using tervia::testing::FakeWindow;

namespace {
// The work area equals the whole monitor here, so the height limits below come from the monitor
// height and the scale alone.
shell::Monitor monitor(std::uint32_t height, double scale = 1.0) {
  return shell::Monitor{"m", {0, 0}, {1920, height}, {0, 0}, {1920, height}, scale};
}
// Takes logical sizes and stores physical ones: 400 high at scale 2 becomes 1200 x 800. Outer and
// inner size are equal, so no window chrome enters the sums.
FakeWindow main_window(double logical_height, double scale, std::optional<std::size_t> on_monitor = 0) {
  FakeWindow w;
  w.scale_factor = scale;
  w.inner_size = {static_cast<std::uint32_t>(600 * scale), static_cast<std::uint32_t>(logical_height * scale)};
  w.outer_size = w.inner_size;
  w.monitor = on_monitor;
  return w;
}
}  // namespace

// The limit is 80 % of the logical monitor height: 1080 / 2 * 0.8 = 432. The 200 minimum applies
// before that limit, so on a monitor 400 high at scale 2 the result is 400 / 2 * 0.8 = 160, below
// the minimum. A target has to differ from the current height by more than 1.0 to cause a resize.
TEST(ResizeMainWindow, HeightClampedToTheMonitor) {
  struct Case {
    const char* what;
    std::uint32_t monitor_height;
    double scale;
    bool has_monitor;
    double current;
    double requested;
    std::optional<double> set_to;  // none: not resized
  } cases[] = {
      {"below the minimum", 1080, 1, true, 400, 150, 200},
      {"fits at scale 1", 1080, 1, true, 400, 700, 700},
      {"80 % at scale 2", 1080, 2, true, 400, 700, 432},
      {"a small monitor's limit wins", 400, 2, true, 400, 300, 160},
      {"no monitor: 800", 1080, 1, false, 400, 1000, 800},
      {"exactly 1.0 off: unchanged", 1080, 1, true, 400, 401, std::nullopt},
      {"more than 1.0 off", 1080, 1, true, 400, 401.5, 401.5},
  };
  for (const auto& c : cases) {
    CommandHarness h;
    h.shell.set_monitors({monitor(c.monitor_height)});
    // The shell lists a monitor in every row; has_monitor only decides whether the window is on
    // it. Without it the limit is the fixed 800, not the 864 that a height of 1080 would give.
    h.shell.set_window("main", main_window(c.current, c.scale, c.has_monitor ? std::optional<std::size_t>(0) : std::nullopt));
    const auto answer = h.shell.call("resize_main_window", R"({"height":)" + std::to_string(c.requested) + "}");
    ASSERT_TRUE(answer.ok) << c.what << " " << answer.value;
    EXPECT_EQ(answer.value, ojson()) << c.what;
    const auto sets = h.shell.ops_named("set_size_logical");
    // Leaving the round here also keeps the dereference of set_to below away from an empty
    // optional.
    if (!c.set_to) {
      EXPECT_TRUE(sets.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sets.size(), 1u) << c.what;
    char expected[64];
    // The recorded detail is "width,height" in logical units. The width must stay 600, and %g
    // drops trailing zeros, so 432.0 is compared as 600,432.
    std::snprintf(expected, sizeof expected, "600,%g", *c.set_to);
    EXPECT_EQ(sets[0].detail, expected) << c.what;
    // Resizing must leave the window where it is.
    EXPECT_TRUE(h.shell.ops_named("set_position").empty()) << c.what;
  }
}

// A missing window is not an error for this command: it answers null. A failing size query does
// come back, as its own text.
TEST(ResizeMainWindow, MissingWindowAndFailures) {
  CommandHarness h;
  h.shell.remove_window("main");
  EXPECT_EQ(h.shell.call("resize_main_window", R"({"height":500})").value, ojson());
  CommandHarness f;
  f.shell.fail("inner_size", "window gone");
  EXPECT_EQ(f.shell.call("resize_main_window", R"({"height":500})").value, ojson("window gone"));
  // The inner_size failure has not been cleared, yet the answer is the argument error: the height
  // is decoded before the window is asked for its size.
  EXPECT_EQ(f.shell.call("resize_main_window", R"({"height":"500"})").value,
            ojson("invalid args `height` for command `resize_main_window`: invalid type: string \"500\", expected f64"));
}

TEST(Pinning, NeedsAppStateAndRoundTrips) {
  CommandHarness h;
  EXPECT_EQ(h.shell.call("set_main_pinned", R"({"pinned":true})").value,
            ojson("state not managed for field `state` on command `set_main_pinned`. You must call `.manage()` before "
                  "using this command"));
  // The harness starts without an AppState, hence the error above. The returned pointer is the
  // state the commands work on, which lets the test poison it further down.
  auto state = h.install_state();
  EXPECT_EQ(h.shell.call("get_main_pinned").value, ojson(false));
  EXPECT_EQ(h.shell.call("set_main_pinned", R"({"pinned":true})").value, ojson());
  EXPECT_EQ(h.shell.call("get_main_pinned").value, ojson(true));
  EXPECT_TRUE(h.shell.changes().empty());  // the window itself is not touched
  EXPECT_FALSE(h.shell.call("set_main_pinned", R"({"pinned":1})").ok);
  // The pin was true until here. Once poisoned, setting it still answers null but has no effect,
  // and reading it gives false.
  state->window_state->poison_for_test();
  EXPECT_EQ(h.shell.call("set_main_pinned", R"({"pinned":true})").value, ojson());
  EXPECT_EQ(h.shell.call("get_main_pinned").value, ojson(false));
}

// hide_window takes no label in its arguments; it acts on the calling window, given as the third
// parameter. Calling from "logs" must therefore leave "main" visible.
TEST(WindowCommands, HideShowSettingsAndPermissions) {
  CommandHarness h;
  for (const char* label : {"logs", "main"}) (void)h.shell.show(label);
  EXPECT_EQ(h.shell.call("hide_window", "{}", "logs").value, ojson());
  EXPECT_FALSE(h.shell.window("logs").visible);
  EXPECT_TRUE(h.shell.window("main").visible);

  // Both windows start minimised to bring out the difference: the permissions command restores its
  // window between show and focus, the settings command does not.
  FakeWindow minimised;
  minimised.minimized = true;
  h.shell.set_window("settings", minimised);
  h.shell.set_window("permissions", minimised);
  // Drops the show and hide operations from above, which would otherwise precede the exact list
  // expected below.
  h.shell.clear_records();
  EXPECT_EQ(h.shell.call("show_settings_window").value, ojson());
  EXPECT_EQ(h.shell.call("show_permissions_window").value, ojson());
  EXPECT_EQ(h.shell.changes(), (std::vector<std::string>{"show settings", "set_focus settings", "show permissions",
                                                         "unminimize permissions", "set_focus permissions"}));
  EXPECT_TRUE(h.shell.window("settings").minimized);
  EXPECT_FALSE(h.shell.window("permissions").minimized);

  // A failed show ends the command before the focus.
  h.shell.clear_records();
  h.shell.fail("show", "settings", "cannot show");
  EXPECT_EQ(h.shell.call("show_settings_window").value, ojson("cannot show"));
  EXPECT_TRUE(h.shell.ops_named("set_focus").empty());

  // The two commands differ on a missing window as well: settings answers null, permissions
  // answers with an error.
  h.shell.remove_window("settings");
  h.shell.remove_window("permissions");
  EXPECT_EQ(h.shell.call("show_settings_window").value, ojson());
  const auto missing = h.shell.call("show_permissions_window");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, ojson("权限助手窗口未创建"));
}

namespace {
// The written example screen: work area (0, 25) 1440 x 875 at the given scale; chrome 28 logical.
struct AdaptiveScreen {
  CommandHarness h;
  // The position and inner height are logical and get multiplied by the scale, so the same screen
  // can be tried at several scales. The outer height adds the 28 of chrome; the width has none.
  explicit AdaptiveScreen(double scale = 1, shell::PhysicalPosition at = {600, 100}, double inner_height = 400) {
    h.shell.set_monitors({shell::Monitor{"m", {0, 0}, {static_cast<std::uint32_t>(1440 * scale), static_cast<std::uint32_t>(900 * scale)},
                                         {0, static_cast<std::int32_t>(25 * scale)},
                                         {static_cast<std::uint32_t>(1440 * scale), static_cast<std::uint32_t>(875 * scale)}, scale}});
    FakeWindow w;
    w.scale_factor = scale;
    w.position = {static_cast<std::int32_t>(at.x * scale), static_cast<std::int32_t>(at.y * scale)};
    w.inner_size = {static_cast<std::uint32_t>(900 * scale), static_cast<std::uint32_t>(inner_height * scale)};
    w.outer_size = {w.inner_size.width, w.inner_size.height + static_cast<std::uint32_t>(28 * scale)};
    h.shell.set_window("history", w);
  }
  // content is pasted in as raw JSON, so fractions and negative numbers reach the command as
  // written. label names the calling window.
  tervia::testing::CallAnswer call(const std::string& content, const std::string& label = "history") {
    return h.shell.call("resize_adaptive_window", R"({"contentHeight":)" + content + "}", label);
  }
};
}  // namespace

// The numbers fit a margin of 24 on every side. Height: 875 - 2 * 24 - 28 of chrome = 799, so 1000
// is capped. Position: x is 1440 - 900 - 24 = 516 and y is 25 + 24 = 49; from its old place at
// (600, 100) the window would overrun the right and bottom margins.
TEST(ResizeAdaptiveWindow, FitsAndPlacesTheWindow) {
  AdaptiveScreen s;
  const auto answer = s.call("1000");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(dump_json(answer.value), R"({"height":799.0,"max_height":799.0,"capped":true})");
  EXPECT_EQ(s.h.shell.window("history").inner_size.height, 799u);
  EXPECT_EQ(s.h.shell.window("history").position, (shell::PhysicalPosition{516, 49}));

  // The same call again changes nothing.
  s.h.shell.clear_records();
  ASSERT_TRUE(s.call("1000").ok);
  EXPECT_TRUE(s.h.shell.changes().empty());
}

// The answer keeps the logical 600.75; only the size given to the window is rounded. The x
// position is 516 * 2 = 1032.
TEST(ResizeAdaptiveWindow, ScaleTwoRoundsThePhysicalHeight) {
  AdaptiveScreen s(2);
  const auto answer = s.call("600.75");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["height"], 600.75);
  EXPECT_EQ(s.h.shell.window("history").inner_size.height, 1202u);  // 1201.5 rounded away from zero
  EXPECT_EQ(s.h.shell.window("history").position.x, 1032);
}

TEST(ResizeAdaptiveWindow, ThresholdsForSizeAndMove) {
  // Inner height 600.5 against a height of 600: not resized. Position 1 px off on both axes: not moved.
  AdaptiveScreen near(1, {517, 101}, 600);
  auto w = near.h.shell.window("history");
  w.position = {517, 101};
  near.h.shell.set_window("history", w);
  // 600.9 is 0.9 away from the present 600, too little for a resize, and x = 517 is one pixel from
  // the target of 516.
  ASSERT_TRUE(near.call("600.9").ok);
  EXPECT_TRUE(near.h.shell.changes().empty());

  // Two pixels from 516 is enough for a move. The height already matches, so set_position is the
  // only change.
  AdaptiveScreen off(1, {518, 100}, 600);
  ASSERT_TRUE(off.call("600").ok);
  EXPECT_EQ(off.h.shell.changes(), (std::vector<std::string>{"set_position history"}));
}

// The order of the checks shows in which error wins: -5 from a refused window gives the window
// error, so the label comes before the height. A bad height in turn ends the call before any
// monitor is looked up.
TEST(ResizeAdaptiveWindow, RefusalsInOrder) {
  AdaptiveScreen s;
  for (const char* label : {"main", "settings"})
    EXPECT_EQ(s.call("-5", label).value, ojson(std::string("窗口 ") + label + " 不允许使用普通窗口自适应逻辑"));
  for (const char* bad : {"0", "-5"}) EXPECT_EQ(s.call(bad).value, ojson("内容高度必须是正数"));
  EXPECT_TRUE(s.h.shell.changes().empty());
  EXPECT_TRUE(s.h.shell.ops_named("current_monitor").empty());
  EXPECT_FALSE(s.h.shell.call("resize_adaptive_window", "{}", "history").ok);  // the shell's argument error

  s.h.shell.fail("primary_monitor", "no screen");
  EXPECT_EQ(s.call("300").value, ojson("no screen"));  // even though the current monitor was found
  // Otherwise the primary monitor error would hide the outcomes tested next.
  s.h.shell.clear_failures();

  auto w = s.h.shell.window("history");
  w.monitor = std::nullopt;
  s.h.shell.set_window("history", w);
  s.h.shell.set_primary_monitor(std::nullopt);
  EXPECT_EQ(s.call("300").value, ojson("无法获取窗口所在显示器的工作区"));
  s.h.shell.set_primary_monitor(0);
  EXPECT_TRUE(s.call("300").ok);  // the primary monitor's work area

  s.h.shell.fail("set_position", "cannot move");
  w = s.h.shell.window("history");
  // The corner lies outside the margins, which forces a move and so reaches the failing
  // set_position. The resize to 500 has happened by then and is not undone.
  w.position = {0, 0};
  s.h.shell.set_window("history", w);
  EXPECT_EQ(s.call("500").value, ojson("cannot move"));
  EXPECT_EQ(s.h.shell.window("history").inner_size.height, 500u);  // the size stays
}
