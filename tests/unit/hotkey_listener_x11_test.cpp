// The whole listener (permission check, listener thread, X11 source, gesture detector) on a private Xvfb
// server, with keys typed through XTEST by xdotool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include <xcb/xcb.h>

#include "services/hotkey/permission_watch.hpp"
#include "services/hotkey/summon_key_grab.hpp"
#include "services/hotkey/x11_environment.hpp"
#include "services/logger.hpp"
#include "support/fake_shell.hpp"
#include "support/xvfb_server.hpp"

using namespace tervia;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = std::chrono::seconds(10);
// These lines must match the "LEVEL message" form that messages() builds, character for character,
// because count() compares whole lines.
const std::string kDouble = "INFO 检测到双击 Ctrl+C！触发悬浮翻译...";
const std::string kFirst = "INFO 检测到第一次 Ctrl+C";
const std::string kOptionSpace = "INFO 检测到 Alt+Space 快捷键！";

std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& e : LOGGER().get_logs()) out.push_back(e.level + " " + e.message);
  return out;
}

std::size_t count(const std::string& line) {
  const auto m = messages();
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), line));
}

// Polls until the line has appeared at least n times since the log was last cleared. The count is
// cumulative, so n must include earlier occurrences. Returns false after kWait.
bool wait_for_log(const std::string& line, std::size_t n = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(line) >= n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Each test runs a complete listener against its own X server. SetUp starts the server, points
// DISPLAY at it, lets a derived fixture act through before_listener(), then starts the listener
// and waits until it reports that it is running. Tests then type keys and read the outcome from
// the log and the two counters.
class HotkeyListenerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    ::testing::internal::CaptureStdout();
    LOGGER().clear();
    // Nothing passed to start_listener names the private server, so DISPLAY has to be set before
    // the listener is built.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    // The handlers hold the counters by shared_ptr, so a handler that runs late never touches a
    // destroyed fixture member. They are atomic because the test thread reads them while handlers
    // may run elsewhere.
    double_copies = std::make_shared<std::atomic<int>>(0);
    option_spaces = std::make_shared<std::atomic<int>>(0);
    hotkey::Summoning summoning;
    summoning.handle_double_copy = [n = double_copies](shell::Shell&) { ++*n; };
    summoning.handle_option_space = [n = option_spaces](shell::Shell&) { ++*n; };
    summoning.center_window_on_screen = [](shell::Shell&, std::string_view) {};
    before_listener();
    hotkey::start_listener(shell, hotkey::x11_listener_environment(std::move(summoning)));
    // Keys typed before this line is logged could go unseen.
    ASSERT_TRUE(wait_for_log("INFO 热键监听器已启动并运行中，等待键盘事件..."));
  }
  virtual void before_listener() {}
  void TearDown() override {
    xvfb.kill_now();  // the listener's connection breaks and its thread ends
    // Gives the listener time to report the end of its loop before members such as shell are
    // destroyed. The result is ignored: a missing line costs the full wait but fails nothing.
    wait_for_log("ERROR X11 事件循环已退出！热键监听可能已停止工作");
    ::testing::internal::GetCapturedStdout();
  }

  void type(const std::string& args) { ASSERT_EQ(xvfb.run_on_display("xdotool " + args), 0) << args; }
  // Alt+Space marks the end of a step: every line of the step is logged before its detection line.
  void end_step(std::size_t step) {
    type("key alt+space");
    // step is the total number of Alt+Space detections since SetUp, including those a test typed
    // itself, not the number since the last call.
    ASSERT_TRUE(wait_for_log(kOptionSpace, step));
  }

  tervia::testing::XvfbServer xvfb;
  tervia::testing::FakeShell shell;
  std::shared_ptr<std::atomic<int>> double_copies, option_spaces;
};

}  // namespace

TEST_F(HotkeyListenerX11, CtrlCTwiceWithCtrlHeldIsADoubleCopy) {
  // The 0.1 s gap lies within the 450 ms window. The second press completes the pair and is not
  // logged as another first one.
  type("keydown ctrl key c sleep 0.1 key c keyup ctrl");
  end_step(1);
  EXPECT_EQ(count(kFirst), 1u);
  EXPECT_EQ(count(kDouble), 1u);
  // The counter may rise a little after the detection line is logged, so it is polled with a
  // deadline of its own.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (*double_copies < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(*double_copies, 1);
  EXPECT_TRUE(wait_for_log("INFO 收到第一个键盘事件，回调函数正常工作"));
}

TEST_F(HotkeyListenerX11, SlowOrInterruptedCtrlCIsNoDoubleCopy) {
  // A gap of 0.7 s is past the window, so the second press counts as a new first: two in all. The
  // two separate ctrl+c strokes below add two more, which makes four.
  type("keydown ctrl key c sleep 0.7 key c keyup ctrl");
  end_step(1);
  EXPECT_EQ(count(kFirst), 2u);
  type("key ctrl+c key ctrl+c");  // Ctrl released between the presses
  end_step(2);
  EXPECT_EQ(count(kFirst), 4u);
  EXPECT_EQ(count(kDouble), 0u);
  EXPECT_EQ(*double_copies, 0);
}

TEST_F(HotkeyListenerX11, AltSpaceStartsItsTaskEveryTime) {
  end_step(1);
  // Two more detections with extra modifiers. The Alt+Space typed by end_step(4) is the fourth.
  type("key ctrl+alt+space key shift+alt+space");
  end_step(4);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (*option_spaces < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(*option_spaces, 4);
}

namespace {

// Another program's shortcut on Alt+Space (a window manager's menu key): a passive grab of Space with
// any modifiers, on a connection of its own.
class HotkeyListenerX11AltSpaceTaken : public HotkeyListenerX11 {
 protected:
  // Called from SetUp before the listener starts, so this connection already holds the key when
  // the listener first tries to take it.
  void before_listener() override {
    other = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    const xcb_setup_t* setup = xcb_get_setup(other);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    // The reply is a table with keysyms_per_keycode entries for each keycode. The loop looks at
    // the first entry of each for 0x20, the keysym of Space; the row index plus min_keycode is the
    // keycode, so index 57 with a minimum of 8 gives 65.
    auto* map = xcb_get_keyboard_mapping_reply(
        other, xcb_get_keyboard_mapping(other, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    ASSERT_NE(map, nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < count && space == 0; ++i)
      if (syms[i * map->keysyms_per_keycode] == 0x20) space = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    // The caller owns an xcb reply. syms points into it and must not be used after this.
    std::free(map);
    ASSERT_NE(space, 0);
    // The checked request waits for the server's verdict, so the grab is in force once this
    // returns without an error. X lets only one client hold a given passive grab, so the
    // listener's own attempt must then fail.
    auto* error = xcb_request_check(other, xcb_grab_key_checked(other, 0, root, XCB_MOD_MASK_ANY, space,
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(error, nullptr);
  }
  // The base class kills the server first. The connection object still has to be freed afterwards,
  // and it is null if SetUp stopped before connecting.
  void TearDown() override {
    HotkeyListenerX11::TearDown();
    if (other) xcb_disconnect(other);
  }
  void release_other() {
    xcb_ungrab_key(other, space, root, XCB_MOD_MASK_ANY);
    xcb_aux_sync_other();
  }
  // Sends the buffered requests and waits for a reply. The server handles one connection's
  // requests in order, so the ungrab has taken effect when this returns.
  void xcb_aux_sync_other() { std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr)); }

  xcb_connection_t* other = nullptr;
  xcb_window_t root = 0;
  // 0 means not found, since X keycodes start at 8.
  xcb_keycode_t space = 0;
};

}  // namespace

// While another program owns Alt+Space it summons nothing here (the double copy goes on); once that
// program lets go, the listener's next attempt takes the key and Alt+Space summons again.
TEST_F(HotkeyListenerX11AltSpaceTaken, AltSpaceWorksOnlyOnceTheListenerHoldsIt) {
  EXPECT_EQ(count("ERROR 无法独占 Alt+Space（可能已被桌面环境占用），Alt+Space 将不会唤出窗口，稍后重试"), 1u);
  EXPECT_EQ(hotkey::summon_key_grab().held(), false);
  type("key alt+space");
  ASSERT_TRUE(wait_for_log("DEBUG Alt+Space 由桌面环境占用，忽略"));
  type("keydown ctrl key c key c keyup ctrl");
  ASSERT_TRUE(wait_for_log(kDouble));
  // Checked only after the later double copy was logged, so a wrong detection of the earlier
  // Alt+Space would already be in the log.
  EXPECT_EQ(count(kOptionSpace), 0u);

  release_other();
  // Nothing prompts the listener here: it must retry by itself within kWait.
  ASSERT_TRUE(wait_for_log("INFO 已独占 Alt+Space，快捷键恢复可用"));
  EXPECT_EQ(hotkey::summon_key_grab().held(), true);
  // Step 1, because the press made while the key was taken logged no detection line.
  end_step(1);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (*option_spaces < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(*option_spaces, 1);
}
