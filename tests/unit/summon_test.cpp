/*
 * Runs the two gestures that bring up the main window, double copy and Alt+Space, against a fake
 * shell. The double copy handler checks its switch, reads the clipboard, places, shows and focuses
 * main, and then emits main-show with the text or with a reason for refusing it; Alt+Space places,
 * shows and focuses main without touching the clipboard or sending an event. The tests judge the
 * result by the shell's recorded operations and events and by the exact log lines. The logger is
 * shared by the whole process, so it is cleared wherever a test needs to see just its own lines.
 */
#include "services/hotkey/summon.hpp"

#include <gtest/gtest.h>

#include "services/logger.hpp"
#include "services/translation/translation_service.hpp"
#include "support/translation_fakes.hpp"
#include "support/command_harness.hpp"

using namespace tervia;
using tervia::testing::FakeShell;

namespace {

struct Summon : ::testing::Test {
  FakeShell shell;
  std::shared_ptr<AppState> state = tervia::testing::make_test_app_state();
  std::vector<std::string> steps;  // the order of waits and window changes
  // Records the wait instead of sleeping, which keeps the tests fast and lets them check the
  // length of the pause.
  Sleeper sleeper = [this](std::chrono::milliseconds d) { steps.push_back("sleep " + std::to_string(d.count())); };

  void SetUp() override {
    // Lines left by an earlier test would otherwise satisfy logged().
    LOGGER().clear();
    shell.set_monitors({shell::Monitor{"left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0},
                        shell::Monitor{"right", {1920, 0}, {1280, 1000}, {1920, 0}, {1280, 1000}, 1.0}});
    shell.set_cursor({2000, 500});  // on the right monitor; main sits on the left one
  }
  // Joins level and text, so an expected line such as "INFO ..." also fixes the level it is logged
  // at.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : LOGGER().get_logs()) out.push_back(e.level + " " + e.message);
    return out;
  }
  bool logged(const std::string& line) const {
    const auto m = messages();
    return std::find(m.begin(), m.end(), line) != m.end();
  }
};

}  // namespace

TEST_F(Summon, DoubleCopyShowsMainUnderTheCursorAndSendsTheUntrimmedText) {
  shell.set_clipboard("  你好  ");
  handle_double_copy(shell, state, sleeper);
  // Centred on the right monitor, 5% from its top: y is 1000 * 0.05 = 50, and x is 1920 + (1280 -
  // 600) / 2 = 2260 for a window 600 wide.
  EXPECT_EQ(shell.window("main").position, (shell::PhysicalPosition{2260, 50}));
  EXPECT_TRUE(shell.window("main").visible);
  EXPECT_TRUE(shell.window("main").focused);
  const auto events = shell.events_named("main-show");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, ojson("  你好  "));
  EXPECT_FALSE(events[0].target);
  EXPECT_EQ(steps, std::vector<std::string>{"sleep 50"});
  // The length counts characters, not bytes: two blanks, two Chinese characters and two blanks
  // make 6, although the text takes 10 bytes.
  EXPECT_TRUE(logged("INFO 剪贴板内容读取成功，长度: 6 字符"));
  EXPECT_TRUE(logged("INFO main-show 事件发送成功，文本长度: 6"));
  EXPECT_TRUE(logged("INFO 主窗口固定显示在当前屏幕顶部 5% 处居中"));
  // Shown and focused before the event goes out.
  const auto ops = shell.ops();
  // Gives the position of the first operation with that name, or the size of the list if there is
  // none, so a missing set_focus fails the comparison with a recorded emit.
  auto index_of = [&](const std::string& op) {
    return std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o.op == op; }) - ops.begin();
  };
  EXPECT_LT(index_of("set_focus"), index_of("emit"));
}

// Pinning holds back just the move: the window is still shown and the text still sent.
TEST_F(Summon, DoubleCopyLeavesAPinnedWindowWhereItIs) {
  shell.set_clipboard("text");
  state->window_state->set_pinned(true);
  handle_double_copy(shell, state, sleeper);
  EXPECT_TRUE(shell.ops_named("set_position").empty());
  EXPECT_TRUE(shell.window("main").visible);
  EXPECT_EQ(shell.events_named("main-show").size(), 1u);
  EXPECT_TRUE(logged("DEBUG 主窗口状态 - 固定: true, 加载中: false"));
  EXPECT_TRUE(logged("INFO 主窗口已固定或加载中，保持当前位置"));
}

TEST_F(Summon, DoubleCopyLeavesTheWindowInPlaceWhileTranslating) {
  shell.set_clipboard("text");
  state->translation_service =
      std::make_shared<TranslationService>(std::make_shared<tervia::testing::FakeTranslationStore>(), nullptr);
  // A running translation counts as loading and keeps the window in place just as pinning does.
  // The session is kept in a variable so that it spans the call below.
  const auto session = state->translation_service->sessions().begin();
  handle_double_copy(shell, state, sleeper);
  EXPECT_TRUE(shell.ops_named("set_position").empty());
  EXPECT_TRUE(logged("DEBUG 主窗口状态 - 固定: false, 加载中: true"));
  EXPECT_EQ(shell.events_named("main-show").size(), 1u);
}

// Each case stops the handler at a different check, and none may change a window or send an event.
// The blank case includes U+3000, the ideographic space, which counts as whitespace too.
TEST_F(Summon, DoubleCopyStopsEarly) {
  struct Case {
    const char* what;
    std::optional<std::string> clipboard;
    bool switch_on;
    bool has_main;
    const char* line;
  } cases[] = {
      {"switch off", "text", false, true, "DEBUG 双击复制翻译已禁用，跳过"},
      {"no text", std::nullopt, true, true, "ERROR 读取剪贴板失败: 剪贴板中没有文本"},
      {"blank", " \t\r\n\u3000", true, true, "INFO 跳过：剪贴板内容为空或仅包含空白字符"},
      {"no main window", "text", true, false, "ERROR 无法获取主窗口！窗口可能未创建或已销毁"},
  };
  for (const auto& c : cases) {
    // A fresh shell and state per case, so a switch turned off or a removed window does not carry
    // over.
    FakeShell s;
    auto st = tervia::testing::make_test_app_state();
    st->double_copy_enabled->set(c.switch_on);
    s.set_clipboard(c.clipboard);
    if (!c.has_main) s.remove_window("main");
    LOGGER().clear();
    // The cases share the fixture's sleeper, so the check of steps after the loop covers the waits
    // of them all.
    handle_double_copy(s, st, sleeper);
    EXPECT_TRUE(s.changes().empty()) << c.what;
    EXPECT_TRUE(s.events().empty()) << c.what;
    EXPECT_EQ(messages().back(), c.line) << c.what;
  }
  // Switch off: the only line.
  EXPECT_TRUE(steps.empty());
}

// The limit of 100,000 characters applies to the text without the blanks around it: the longest
// text with a blank and an LF is sent whole, 100,002 characters, while one more letter is refused.
// A refusal still shows main and sends an object with the reason in place of the text. An invalid
// byte is no refusal; it becomes U+FFFD and counts as one character, so "ok \xff" has length 4.
TEST_F(Summon, TextATranslationWouldRefuseIsNotSentButMainShowsWhy) {
  const std::string longest(100'000, 'a');
  struct Case {
    const char* what;
    std::string clipboard;
    ojson payload;
    const char* line;
    const char* sent;
  } cases[] = {
      {"past the read bound", std::string(404'097, 'a'), ojson{{"refused", "too_long"}},
       "WARN 剪贴板文本过长（超过 100000 个字符），只显示提示", "INFO main-show 事件发送成功，未带文本: too_long"},
      {"one character too many", longest + "b", ojson{{"refused", "too_long"}},
       "WARN 剪贴板文本过长（超过 100000 个字符），只显示提示", "INFO main-show 事件发送成功，未带文本: too_long"},
      {"a NUL inside", std::string("first\0second", 12), ojson{{"refused", "nul"}},
       "WARN 剪贴板文本包含空字符 (NUL)，只显示提示", "INFO main-show 事件发送成功，未带文本: nul"},
      {"the longest, with blanks around", " " + longest + "\n", ojson(" " + longest + "\n"),
       "INFO 剪贴板内容读取成功，长度: 100002 字符", "INFO main-show 事件发送成功，文本长度: 100002"},
      {"invalid UTF-8", "ok \xff", ojson("ok \xEF\xBF\xBD"), "INFO 剪贴板内容读取成功，长度: 4 字符",
       "INFO main-show 事件发送成功，文本长度: 4"},
  };
  for (const auto& c : cases) {
    FakeShell s;
    s.set_clipboard(c.clipboard);
    LOGGER().clear();
    handle_double_copy(s, state, sleeper);
    // The read itself is bounded: the longest accepted text at four bytes a character, and some blanks.
    ASSERT_EQ(s.ops_named("read_clipboard_text").size(), 1u) << c.what;
    // 100,000 characters * 4 bytes + 4,096 bytes for blanks = 404,096; the first case is one byte
    // longer than that.
    EXPECT_EQ(s.ops_named("read_clipboard_text")[0].detail, "404096") << c.what;
    EXPECT_TRUE(s.window("main").visible) << c.what;
    const auto events = s.events_named("main-show");
    ASSERT_EQ(events.size(), 1u) << c.what;
    // Compared inside EXPECT_TRUE, so a failure does not print a payload of 100,000 characters.
    EXPECT_TRUE(events[0].payload == c.payload) << c.what;
    EXPECT_TRUE(logged(c.line)) << c.what;
    EXPECT_EQ(messages().back(), c.sent) << c.what;
  }
}

// A switch whose value cannot be read must not disable the gesture.
TEST_F(Summon, PoisonedSwitchCountsAsOn) {
  shell.set_clipboard("x");
  state->double_copy_enabled->poison_for_test();
  handle_double_copy(shell, state, sleeper);
  EXPECT_EQ(shell.events_named("main-show").size(), 1u);
}

// With no monitors the placing fails, and show and set_focus are made to fail as well. Each
// failure gets its own line and the handler goes on, because the page should receive the text even
// if the window misbehaves.
TEST_F(Summon, FailuresAreLoggedAndTheEventStillGoesOut) {
  shell.set_clipboard("text");
  shell.set_monitors({});
  shell.fail("show", "cannot show");
  shell.fail("set_focus", "cannot focus");
  handle_double_copy(shell, state, sleeper);
  EXPECT_TRUE(logged("ERROR 窗口居中失败: 无法获取显示器信息"));
  EXPECT_TRUE(logged("ERROR 主窗口显示失败: cannot show"));
  EXPECT_TRUE(logged("ERROR 主窗口获取焦点失败: cannot focus"));
  EXPECT_EQ(shell.events_named("main-show").size(), 1u);
  // Set after the first run has been checked, since from here on no event gets out.
  shell.fail("emit", "no listeners");
  handle_double_copy(shell, state, sleeper);
  EXPECT_TRUE(logged("ERROR main-show 事件发送失败: no listeners"));
}

// An emit that raises no error may still reach nobody, so the line follows the delivery result:
// delivered, kept until the page listens, or dropped, which is logged as an error.
TEST_F(Summon, TheLineSaysWhatBecameOfTheEvent) {
  shell.set_clipboard("你好");
  const std::pair<shell::EventDelivery, const char*> cases[] = {
      {shell::EventDelivery::Delivered, "INFO main-show 事件发送成功，文本长度: 2"},
      {shell::EventDelivery::Kept, "INFO main-show 事件已保留，页面开始监听后送达，文本长度: 2"},
      {shell::EventDelivery::Dropped, "ERROR main-show 事件发送失败: 没有页面在监听"},
  };
  for (const auto& [delivery, line] : cases) {
    LOGGER().clear();
    shell.set_event_delivery(delivery);
    handle_double_copy(shell, state, sleeper);
    EXPECT_TRUE(logged(line)) << line;
    // One outcome line per event, never a second one claiming another outcome.
    const auto m = messages();
    // Counts the lines about the event but leaves out the one that announces the sending, which
    // states no outcome.
    const auto outcomes = std::count_if(m.begin(), m.end(), [](const std::string& l) {
      return l.find("main-show 事件") != std::string::npos && l.find("正在发送") == std::string::npos;
    });
    EXPECT_EQ(outcomes, 1) << line;
  }
}

// Unlike double copy, this gesture moves the window even when it is pinned. The clipboard holds
// nothing of interest here, so it must not even be read.
TEST_F(Summon, AltSpaceMovesEvenAPinnedWindowAndSendsNothing) {
  state->window_state->set_pinned(true);
  handle_option_space(shell, state);
  EXPECT_EQ(shell.window("main").position, (shell::PhysicalPosition{2260, 50}));
  EXPECT_TRUE(shell.window("main").focused);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.ops_named("read_clipboard_text").empty());
  EXPECT_TRUE(logged("INFO 检测到 Alt+Space 快捷键！正在显示主窗口..."));

  FakeShell off;
  auto st = tervia::testing::make_test_app_state();
  st->alt_space_enabled->set(false);
  LOGGER().clear();
  handle_option_space(off, st);
  EXPECT_TRUE(off.changes().empty());
  // Compares the whole log, so a disabled gesture may write this line and no other.
  EXPECT_EQ(messages(), std::vector<std::string>{"DEBUG Alt+Space 快捷键已禁用，跳过"});
}

// The handlers are built before any state exists and must look it up in managed at each call. If
// summoning took the state once, at creation, the switches installed later would have no effect.
TEST_F(Summon, ListenerHandlersReadTheStateInstalledWhenTheyRun) {
  auto managed = std::make_shared<ManagedState>();
  const auto handlers = summoning(managed);
  shell.set_clipboard("text");
  // Before any state: the switches count as on.
  handlers.handle_double_copy(shell);
  EXPECT_EQ(shell.events_named("main-show").size(), 1u);

  // The state installed afterwards is the one read: both gestures switched off there.
  state->double_copy_enabled->set(false);
  state->alt_space_enabled->set(false);
  ASSERT_TRUE(managed->app_state.install(state));
  // Drops the window changes and the event of the first call, so the empty lists below speak for
  // the two calls after the install.
  shell.clear_records();
  LOGGER().clear();
  handlers.handle_double_copy(shell);
  handlers.handle_option_space(shell);
  EXPECT_TRUE(shell.changes().empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(messages(), (std::vector<std::string>{"DEBUG 双击复制翻译已禁用，跳过", "DEBUG Alt+Space 快捷键已禁用，跳过"}));
}
