// The X11 key source against a private Xvfb server, with keys typed through XTEST by xdotool.
#include "platform/x11_keys.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "services/logger.hpp"
#include "support/xvfb_server.hpp"

using namespace tervia;
using namespace tervia::hotkey;
using tervia::platform::X11KeySource;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Runs a source on its own thread and records what it delivers.
class Recorder {
 public:
  explicit Recorder(X11KeySource& source) : source_(source) {
    thread_ = std::thread([this] {
      source_.run([this](const KeyEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        changed_.notify_all();
        return e;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~Recorder() {
    source_.shutdown();
    thread_.join();
  }

  // Waits for an event equal to `e` and returns everything recorded up to and including it, clearing
  // the record; empty on timeout.
  std::vector<KeyEvent> take_until(const KeyEvent& e) {
    std::unique_lock lock(mutex_);
    std::vector<KeyEvent>::iterator hit;
    const bool found = changed_.wait_for(lock, kWait, [&] {
      hit = std::find(events_.begin(), events_.end(), e);
      return hit != events_.end();
    });
    if (!found) return {};
    // xdotool may release a key twice; the repeated flags-changed event carries nothing new.
    std::vector<KeyEvent> out;
    for (auto it = events_.begin(); it != hit + 1; ++it)
      if (out.empty() || !(it->type == kEventFlagsChanged && out.back() == *it)) out.push_back(*it);
    events_.erase(events_.begin(), hit + 1);
    return out;
  }

  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return ended_; });
  }

 private:
  X11KeySource& source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KeyEvent> events_;
  bool ended_ = false;
  std::thread thread_;
};

// "z" is typed after each step: everything before it belongs to the step (no step types another key
// that maps to kKeyOther).
const KeyEvent kSentinel = key_down(kKeyOther);

class X11Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  }

  std::unique_ptr<X11KeySource> open_enabled() {
    auto source = X11KeySource::open(xvfb.display());
    EXPECT_TRUE(source) << (source ? "" : source.error());
    if (!source) return nullptr;
    (*source)->enable();
    return std::move(*source);
  }
  void type(const std::string& xdotool_args) {
    ASSERT_EQ(xvfb.run_on_display("xdotool " + xdotool_args + " key z"), 0) << xdotool_args;
  }

  tervia::testing::XvfbServer xvfb;
};

// A plain X client window that holds the keyboard focus and records the keycodes it receives.
class FocusedWindow {
 public:
  explicit FocusedWindow(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
    while (xcb_generic_event_t* e = xcb_wait_for_event(conn_)) {
      const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(e);
      if (mapped) break;
    }
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  ~FocusedWindow() { xcb_disconnect(conn_); }

  // Keycodes pressed in this window until `last` arrives (included); empty on timeout.
  std::vector<xcb_keycode_t> presses_until(xcb_keycode_t last) {
    std::vector<xcb_keycode_t> out;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = xcb_poll_for_event(conn_);
      if (!e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
        const auto code = reinterpret_cast<xcb_key_press_event_t*>(e)->detail;
        out.push_back(code);
        if (code == last) {
          std::free(e);
          return out;
        }
      }
      std::free(e);
    }
    return {};
  }

  xcb_keycode_t keycode_of(xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int i = 0; i < count && !found; ++i)
      if (syms[i * reply->keysyms_per_keycode] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    std::free(reply);
    return found;
  }

  xcb_connection_t* connection() { return conn_; }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_;
};

}  // namespace

TEST_F(X11Keys, TranslatesKeysAndModifiersIntoTheTapShape) {
  auto source = open_enabled();
  ASSERT_TRUE(source);
  Recorder rec(*source);

  type("keydown ctrl key c key c keyup ctrl");
  EXPECT_EQ(rec.take_until(kSentinel), (std::vector<KeyEvent>{flags_changed(kFlagCommand), key_down(kKeyC),
                                                              key_down(kKeyC), flags_changed(0), kSentinel}));

  // The grabbed Alt+Space press also arrives as a raw event: it is delivered once.
  type("key alt+space");
  EXPECT_EQ(rec.take_until(kSentinel),
            (std::vector<KeyEvent>{flags_changed(kFlagOption), key_down(kKeySpace), flags_changed(0), kSentinel}));

  type("key ctrl+shift+alt+space key super+C");
  EXPECT_EQ(rec.take_until(kSentinel),
            (std::vector<KeyEvent>{flags_changed(kFlagCommand), flags_changed(kFlagCommand | kFlagShift),
                                   flags_changed(kFlagCommand | kFlagShift | kFlagOption), key_down(kKeySpace),
                                   // xdotool lets go of Shift, then Control, then Alt
                                   flags_changed(kFlagCommand | kFlagOption), flags_changed(kFlagOption),
                                   flags_changed(0), flags_changed(kFlagControl), flags_changed(kFlagControl | kFlagShift),
                                   key_down(kKeyC), flags_changed(kFlagControl), flags_changed(0), kSentinel}));
}

// The source learns of a modifier only from its changes: Control held since before the start gives a C
// key-down without the Command flag, so it cannot count as Command-C.
TEST_F(X11Keys, ModifierHeldSinceBeforeTheStartIsUnknownUntilItChanges) {
  ASSERT_EQ(xvfb.run_on_display("xdotool keydown ctrl"), 0);
  auto source = open_enabled();
  ASSERT_TRUE(source);
  Recorder rec(*source);
  type("key c key c keyup ctrl");
  EXPECT_EQ(rec.take_until(kSentinel),
            (std::vector<KeyEvent>{key_down(kKeyC), key_down(kKeyC), flags_changed(0), kSentinel}));
}

TEST_F(X11Keys, AltSpaceIsSwallowedWhileCtrlCReachesTheFocusedWindow) {
  auto source = open_enabled();
  ASSERT_TRUE(source);
  Recorder rec(*source);
  FocusedWindow window(xvfb.display());
  const xcb_keycode_t space = window.keycode_of(0x20), c = window.keycode_of(0x63);
  ASSERT_NE(space, 0);
  ASSERT_NE(c, 0);

  type("key alt+space key ctrl+shift+space key alt+shift+space key ctrl+c");
  const auto presses = window.presses_until(c);
  ASSERT_FALSE(presses.empty()) << "Ctrl+C never reached the window";
  // Only the Ctrl+Shift+Space press gets through among the spaces.
  EXPECT_EQ(std::count(presses.begin(), presses.end(), space), 1);
  // Both Alt+Space presses were still seen by the listener.
  const auto events = rec.take_until(kSentinel);
  EXPECT_EQ(std::count(events.begin(), events.end(), key_down(kKeySpace)), 3);
}

TEST_F(X11Keys, RefusedGrabIsLoggedOnceAndAltSpaceIsStillSeen) {
  // Another client (a desktop's own shortcut) holds Alt+Space.
  FocusedWindow other(xvfb.display());
  const xcb_keycode_t space = other.keycode_of(0x20);
  xcb_connection_t* holder = other.connection();
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(holder)).data->root;
  ASSERT_EQ(xcb_request_check(holder, xcb_grab_key_checked(holder, 0, root, XCB_MOD_MASK_1, space,
                                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);

  LOGGER().clear();
  auto source = open_enabled();
  ASSERT_TRUE(source);
  int errors = 0;
  for (const auto& e : LOGGER().get_logs()) errors += e.level == "ERROR";
  EXPECT_EQ(errors, 1);

  Recorder rec(*source);
  type("key alt+space");
  EXPECT_EQ(rec.take_until(kSentinel),
            (std::vector<KeyEvent>{flags_changed(kFlagOption), key_down(kKeySpace), flags_changed(0), kSentinel}));
}

TEST_F(X11Keys, FollowsKeyboardMappingChanges) {
  auto source = open_enabled();
  ASSERT_TRUE(source);
  Recorder rec(*source);
  // Swap the keys of "a" and "c", and make the left Super key a Control key.
  ASSERT_EQ(xvfb.run_on_display("xmodmap -e 'keycode 38 = c C' -e 'keycode 54 = a A' "
                                "-e 'remove mod4 = Super_L' -e 'add control = Super_L'"),
            0);
  type("keydown Super_L key c keyup Super_L");
  // (xdotool also presses Control_L along with a key that now means Control.)
  const auto events = rec.take_until(kSentinel);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], flags_changed(kFlagCommand));
  EXPECT_EQ(events[1], key_down(kKeyC));
  EXPECT_EQ(events[events.size() - 2], flags_changed(0));
}

TEST_F(X11Keys, ShutdownAndALostDisplayEndTheRun) {
  {
    auto source = open_enabled();
    ASSERT_TRUE(source);
    Recorder rec(*source);
    source->shutdown();
    EXPECT_TRUE(rec.wait_ended());
  }
  auto source = open_enabled();
  ASSERT_TRUE(source);
  Recorder rec(*source);
  xvfb.kill_now();
  EXPECT_TRUE(rec.wait_ended());
}

TEST_F(X11Keys, ProbeAndOpenNeedAReachableDisplay) {
  EXPECT_TRUE(platform::x11_keyboard_listening_available(xvfb.display()));
  // A number nobody serves: a stopped server's number may be taken at once by a test running beside this one.
  const std::string display = ":65534";
  EXPECT_FALSE(platform::x11_keyboard_listening_available(display));
  auto source = X11KeySource::open(display);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "无法连接 X 显示服务器");
}
