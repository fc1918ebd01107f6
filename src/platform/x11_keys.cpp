/*
 * Turns X key events into key-down and modifier-change events for a callback, and claims Alt+Space
 * for this client. `open` connects, subscribes to raw keys and loads the layout tables, `enable`
 * places the grab, and `run` alternates between draining the event queue and sleeping on the
 * display and an eventfd. Raw and grabbed keys meet in `handle_key`, which drops the second copy
 * and tracks the held modifiers. A new keyboard mapping rebuilds the tables and, once enabled, the
 * grab. Calls from other threads go through the eventfd, an atomic flag or the socket.
 */
#include "platform/x11_keys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <set>
#include <vector>

#include "services/logger.hpp"
#include "utils/try.hpp"

namespace tervia::platform {
namespace {

using hotkey::KeyEvent;

// Keysyms the back end looks for.
constexpr xcb_keysym_t kSymSpace = 0x0020;
constexpr xcb_keysym_t kSymLowerC = 0x0063;
constexpr xcb_keysym_t kSymUpperC = 0x0043;
constexpr xcb_keysym_t kSymAltL = 0xffe9;
constexpr xcb_keysym_t kSymAltR = 0xffea;
constexpr xcb_keysym_t kSymSuperL = 0xffeb;
constexpr xcb_keysym_t kSymSuperR = 0xffec;
constexpr xcb_keysym_t kSymNumLock = 0xff7f;

// Modifier-mapping rows: Shift, Lock, Control, Mod1..Mod5.
constexpr int kRowShift = 0;
constexpr int kRowLock = 1;
constexpr int kRowControl = 2;

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// A plain holder without a destructor: whoever receives one must disconnect it, as `~Impl` does
// for the event source.
struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint8_t xi_opcode = 0;
};

// Opens the display and agrees on XInput 2.2; an error text when either fails.
Expected<Connection, std::string> connect_with_xinput(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  // `xcb_connect` returns an object even when it fails, so the error is asked for separately and
  // the object still released.
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return unexpected(std::string("无法连接 X 显示服务器"));
  }
  auto fail = [conn](const char* text) {
    xcb_disconnect(conn);
    return unexpected(std::string(text));
  };
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_input_id);
  if (!ext || !ext->present) return fail("X 显示服务器不支持 XInput 扩展");
  // The client must announce its XInput version before it uses version 2 requests; the server
  // answers with the version it will speak, which may be lower.
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 2), nullptr));
  if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2))
    return fail("X 显示服务器的 XInput 版本低于 2.2");

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The display name chooses the screen: `:0.1` gives 1, so the iterator moves one step; `rem`
  // reaches 0 when the list is too short.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("找不到 X 屏幕");
  return Connection{conn, it.data->root, ext->major_opcode};
}

}  // namespace

// The tables, `recent` and `enabled` have no lock, so they belong to the thread in `run` once it
// has started.
struct X11KeySource::Impl {
  Connection x;
  // Keyboard layout, refreshed on MappingNotify.
  xcb_keycode_t min_keycode = 8;
  std::array<std::vector<xcb_keysym_t>, 256> keysyms{};
  std::array<std::uint8_t, 256> modifier_rows{};  // bit r: the keycode sits in modifier row r
  int alt_row = 3;                                // Mod1 unless the layout puts Alt elsewhere
  int super_row = 6;                              // Mod4
  int num_lock_row = 4;                           // Mod2
  std::vector<xcb_keycode_t> space_keycodes;

  std::bitset<256> modifiers_down;
  // The latest key events handled, to drop the second copy of one that came both raw and grabbed.
  enum class Source { Raw, Grab };
  struct Seen {
    Source source;
    bool press;
    xcb_keycode_t code;
    xcb_timestamp_t time;
  };
  // Outside the grab raw events get no twin and would pile up; the 33rd entry pushes out the
  // oldest.
  static constexpr std::size_t kRecentLimit = 32;
  std::deque<Seen> recent;
  bool enabled = false;
  bool grab_refusal_logged = false;
  std::atomic<bool> grabbed{false};
  // Written by `retry_summon_key` from any thread; wakes the event loop.
  int wake_fd = -1;

  ~Impl() {
    if (x.conn) xcb_disconnect(x.conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Looks at the first `columns` keysyms of a key: 2 covers the unshifted and shifted symbols of
  // group 1, `SIZE_MAX` the whole list. A key without symbols matches nothing.
  bool has_sym(xcb_keycode_t code, std::initializer_list<xcb_keysym_t> wanted, std::size_t columns) const {
    const auto& syms = keysyms[code];
    const std::size_t n = std::min(columns, syms.size());
    for (std::size_t i = 0; i < n; ++i)
      if (std::find(wanted.begin(), wanted.end(), syms[i]) != wanted.end()) return true;
    return false;
  }

  // The row (Mod1..Mod5) that holds a keycode with one of `wanted`, or `fallback`.
  int row_with(std::initializer_list<xcb_keysym_t> wanted, int fallback) const {
    // Rows 0 to 2 have fixed meanings, so the search starts at Mod1; the lowest matching row wins.
    for (int row = 3; row < 8; ++row)
      for (int code = 0; code < 256; ++code)
        if ((modifier_rows[code] & (1u << row)) && has_sym(static_cast<xcb_keycode_t>(code), wanted, SIZE_MAX))
          return row;
    return fallback;
  }

  void load_keyboard_layout() {
    const xcb_setup_t* setup = xcb_get_setup(x.conn);
    min_keycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    // Both requests go out before either reply is awaited, which costs one round trip instead of
    // two.
    auto map_cookie = xcb_get_keyboard_mapping(x.conn, setup->min_keycode, static_cast<std::uint8_t>(count));
    auto mod_cookie = xcb_get_modifier_mapping(x.conn);

    for (auto& syms : keysyms) syms.clear();
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(x.conn, map_cookie, nullptr));
    if (map) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
      const int per = map->keysyms_per_keycode;
      const int total = xcb_get_keyboard_mapping_keysyms_length(map.get());
      // Each keycode owns `per` consecutive keysyms: with a lowest keycode of 8 and 7 per key,
      // keycode 9 takes entries 7 to 13. The bound stops before a key whose entries the reply does
      // not fully hold.
      for (int i = 0; i < count && (i + 1) * per <= total; ++i)
        keysyms[setup->min_keycode + i].assign(syms + i * per, syms + (i + 1) * per);
    }

    modifier_rows.fill(0);
    Reply<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(x.conn, mod_cookie, nullptr));
    if (mods) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
      const int per = mods->keycodes_per_modifier;
      // Rows have `per` slots each, 0 marking an unused one: with 4 per row, Mod1 (row 3) reads
      // slots 12 to 15. A keycode listed in several rows collects several bits.
      for (int row = 0; row < 8; ++row)
        for (int i = 0; i < per; ++i)
          if (const xcb_keycode_t code = codes[row * per + i]; code != 0) modifier_rows[code] |= 1u << row;
    }

    alt_row = row_with({kSymAltL, kSymAltR}, 3);
    super_row = row_with({kSymSuperL, kSymSuperR}, 6);
    num_lock_row = row_with({kSymNumLock}, 4);
    space_keycodes.clear();
    for (int code = 0; code < 256; ++code)
      if (modifier_rows[code] == 0 && has_sym(static_cast<xcb_keycode_t>(code), {kSymSpace}, 2))
        space_keycodes.push_back(static_cast<xcb_keycode_t>(code));
  }

  std::uint16_t key_code_of(xcb_keycode_t code) const {
    // Group 1, unshifted and shifted: the key that types "c" is C wherever the layout puts it.
    if (has_sym(code, {kSymLowerC, kSymUpperC}, 2)) return hotkey::kKeyC;
    if (has_sym(code, {kSymSpace}, 2)) return hotkey::kKeySpace;
    return hotkey::kKeyOther;
  }

  // Derived afresh from the held keys: with both Shift keys down, releasing one still leaves the
  // Shift row set. Control is reported as Command and Super as Control.
  std::uint64_t current_flags() const {
    unsigned rows = 0;
    for (int code = 0; code < 256; ++code)
      if (modifiers_down[code]) rows |= modifier_rows[code];
    std::uint64_t flags = 0;
    if (rows & (1u << kRowShift)) flags |= hotkey::kFlagShift;
    if (rows & (1u << kRowLock)) flags |= hotkey::kFlagAlphaShift;
    if (rows & (1u << kRowControl)) flags |= hotkey::kFlagCommand;
    if (rows & (1u << alt_row)) flags |= hotkey::kFlagOption;
    if (rows & (1u << super_row)) flags |= hotkey::kFlagControl;
    return flags;
  }

  void grab_alt_space() {
    // Drops the earlier grabs first, since a new layout may have moved Space to other keycodes or
    // Alt to another row.
    xcb_ungrab_key(x.conn, XCB_GRAB_ANY, x.root, XCB_MOD_MASK_ANY);
    const std::uint16_t alt = static_cast<std::uint16_t>(1u << alt_row);
    // Alt+Space also with Shift, Control or Super held, whatever the state of Caps Lock and Num Lock.
    std::set<std::uint16_t> extra_bits = {XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_CONTROL,
                                          static_cast<std::uint16_t>(1u << num_lock_row),
                                          static_cast<std::uint16_t>(1u << super_row)};
    extra_bits.erase(alt);
    const std::vector<std::uint16_t> bits(extra_bits.begin(), extra_bits.end());
    std::vector<xcb_void_cookie_t> cookies;
    // A passive grab matches the exact modifier state, so each combination needs its own. With Alt
    // on Mod1 (8) and extras 1, 2, 4, 16 and 64 there are 32 masks per Space key; subset 9 takes
    // Shift and Num Lock, giving 8 + 1 + 16 = 25.
    for (unsigned subset = 0; subset < (1u << bits.size()); ++subset) {
      std::uint16_t mask = alt;
      for (std::size_t i = 0; i < bits.size(); ++i)
        if (subset & (1u << i)) mask |= bits[i];
      for (xcb_keycode_t code : space_keycodes)
        cookies.push_back(xcb_grab_key_checked(x.conn, 0, x.root, mask, code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (auto cookie : cookies)
      if (Reply<xcb_generic_error_t> error(xcb_request_check(x.conn, cookie)); error) refused = true;
    // Part of the combinations may have been granted: the key is ours only with all of them.
    if (refused) xcb_ungrab_key(x.conn, XCB_GRAB_ANY, x.root, XCB_MOD_MASK_ANY);
    const bool was_grabbed = grabbed.exchange(!refused);
    if (refused && !grab_refusal_logged) {
      grab_refusal_logged = true;
      LOGGER().log("ERROR", "无法独占 Alt+Space（可能已被桌面环境占用），Alt+Space 将不会唤出窗口，稍后重试");
    } else if (!refused && grab_refusal_logged && !was_grabbed) {
      grab_refusal_logged = false;
      LOGGER().log("INFO", "已独占 Alt+Space，快捷键恢复可用");
    }
  }

  // One key press or release, from the raw stream or from the grab. Outside the grab only raw events
  // arrive; while the grab is active the server delivers this client's key events only through the grab;
  // the press that activates the grab comes both ways, raw first.
  void handle_key(Source source, bool press, xcb_keycode_t code, xcb_timestamp_t time,
                  const std::function<KeyEvent(const KeyEvent&)>& callback) {
    const auto twin = std::find_if(recent.begin(), recent.end(), [&](const Seen& s) {
      return s.source != source && s.press == press && s.code == code && s.time == time;
    });
    if (twin != recent.end()) {
      recent.erase(twin);
      return;
    }
    recent.push_back(Seen{source, press, code, time});
    if (recent.size() > kRecentLimit) recent.pop_front();

    // A modifier reports both press and release as new flags; for other keys a release is recorded
    // above but not reported. The event the callback returns is ignored.
    if (modifier_rows[code] != 0) {
      modifiers_down[code] = press;
      callback(hotkey::flags_changed(current_flags()));
    } else if (press) {
      callback(hotkey::key_down(key_code_of(code)));
    }
  }
};

X11KeySource::X11KeySource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11KeySource::~X11KeySource() = default;

Expected<std::unique_ptr<X11KeySource>, std::string> X11KeySource::open(const std::string& display) {
  auto connection = TRY(connect_with_xinput(display));
  auto impl = std::make_unique<Impl>();
  // From here `impl` owns the connection, so the early returns below close it through `~Impl`.
  impl->x = connection;

  // The request expects the mask words directly behind their header; the 1 in the header counts
  // the single 32-bit word.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
  Reply<xcb_generic_error_t> error(
      xcb_request_check(impl->x.conn, xcb_input_xi_select_events_checked(impl->x.conn, impl->x.root, 1, &mask.head)));
  if (error) return unexpected(std::string("无法订阅 XInput 原始键盘事件"));

  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return unexpected(std::string("无法创建热键监听的唤醒描述符"));
  impl->load_keyboard_layout();
  return std::unique_ptr<X11KeySource>(new X11KeySource(std::move(impl)));
}

void X11KeySource::enable() {
  impl_->enabled = true;
  // A refusal is not an error here: `run` sees `grabbed` still false and keeps trying.
  impl_->grab_alt_space();
  xcb_flush(impl_->x.conn);
}

bool X11KeySource::holds_summon_key() const { return impl_->grabbed.load(); }

void X11KeySource::retry_summon_key() {
  // Only raises the counter; the grab itself is made by the thread in `run`, which owns the layout
  // tables.
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

void X11KeySource::run(const std::function<KeyEvent(const KeyEvent&)>& callback) {
  Impl& s = *impl_;
  xcb_flush(s.x.conn);
  using Clock = std::chrono::steady_clock;
  auto next_attempt = Clock::now() + kSummonKeyRetryInterval;
  for (;;) {
    xcb_generic_event_t* raw_event = xcb_poll_for_event(s.x.conn);
    if (!raw_event) {
      if (xcb_connection_has_error(s.x.conn)) return;
      // Queue empty: sleep until the display or a retry request speaks, or, while another program holds
      // Alt+Space, until the next attempt at it is due (however busy the keyboard is).
      const bool waiting_for_key = s.enabled && !s.grabbed.load();
      int timeout_ms = -1;
      if (waiting_for_key) {
        // Rounded up, because 0.4 ms cut to 0 would make `poll` return at once and spin; clamped
        // at 0, because a negative timeout would wait forever.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_attempt - Clock::now());
        timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(s.x.conn), POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
      std::uint64_t requests = 0;
      // Reading resets the eventfd to 0, so several requests become one attempt, and one that
      // arrives while the grab is active is just drained.
      const bool requested = (fds[1].revents & POLLIN) && ::read(s.wake_fd, &requests, sizeof requests) > 0;
      if (s.enabled && !s.grabbed.load() && (requested || Clock::now() >= next_attempt)) {
        s.grab_alt_space();
        xcb_flush(s.x.conn);
        next_attempt = Clock::now() + kSummonKeyRetryInterval;
      }
      // Back to the queue before sleeping again: waiting for the grab's answers may have queued
      // events that `poll` on the socket would no longer report.
      continue;
    }
    Reply<xcb_generic_event_t> event(raw_event);
    switch (event->response_type & 0x7f) {
      case XCB_GE_GENERIC: {
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
        // Generic events are shared by extensions; the major opcode picks out XInput's.
        if (ge->extension != s.x.xi_opcode) break;
        if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
          const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event.get());
          s.handle_key(Impl::Source::Raw, ge->event_type == XCB_INPUT_RAW_KEY_PRESS,
                       static_cast<xcb_keycode_t>(raw->detail), raw->time, callback);
        }
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        s.handle_key(Impl::Source::Grab, (event->response_type & 0x7f) == XCB_KEY_PRESS, key->detail, key->time,
                     callback);
        break;
      }
      case XCB_MAPPING_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
        // A changed pointer mapping does not touch keys; the other kinds may move Space, Alt or
        // their rows, so the grab is placed anew.
        if (notify->request == XCB_MAPPING_POINTER) break;
        s.load_keyboard_layout();
        if (s.enabled) s.grab_alt_space();
        xcb_flush(s.x.conn);
        break;
      }
      default:
        break;  // errors of unchecked requests
    }
  }
}

// Only the socket is shut down: `poll` wakes, XCB then reports a connection error and `run`
// returns. The descriptor stays open until `~Impl` closes it.
void X11KeySource::shutdown() { ::shutdown(xcb_get_file_descriptor(impl_->x.conn), SHUT_RDWR); }

bool x11_keyboard_listening_available(const std::string& display) {
  auto connection = connect_with_xinput(display);
  if (!connection) return false;
  xcb_disconnect(connection->conn);
  return true;
}

}  // namespace tervia::platform
