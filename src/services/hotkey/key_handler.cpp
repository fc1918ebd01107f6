/*
 * Turns the stream of key events into the two gestures. Flags-changed events refresh which
 * modifiers are held, and key-down events are judged against that remembered state, so events must
 * arrive in their real order. The whole decision runs under the state's lock, and the start
 * callbacks are called inside it, which is why they have to return at once.
 */
#include "services/hotkey/key_handler.hpp"

#include <string>

#include "services/logger.hpp"

namespace tervia::hotkey {
namespace {

void count_event(Guarded<std::uint64_t>& counter) {
  counter.with([](std::uint64_t& count) {
    ++count;  // wraps
    if (count == 1) LOGGER().log("INFO", "收到第一个键盘事件，回调函数正常工作");
    if (count % 100 == 0) LOGGER().log("INFO", "已处理 " + std::to_string(count) + " 个键盘事件");
  });
}

void on_command_c(const KeyCallbackContext& context, DoubleTapState& state) {
  const auto now = context.now();
  if (!state.pending_first_copy) {
    LOGGER().log("INFO", "检测到第一次 Ctrl+C");
    state.pending_first_copy = now;
    return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *state.pending_first_copy);
  // A clock that went backwards counts as a gap of zero, which makes this press a double copy.
  if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  LOGGER().log("DEBUG", "距离上次 Ctrl+C 时间: " + std::to_string(ms) + "ms");
  if (elapsed <= kDoubleCopyWindow) {
    LOGGER().log("INFO", "检测到双击 Ctrl+C！触发悬浮翻译...");
    // Cleared so that a third quick press begins a new pair: presses at 0, 200 and 400 ms fire
    // once, at 200.
    state.pending_first_copy.reset();
    if (context.start_double_copy) context.start_double_copy();
  } else {
    LOGGER().log("INFO", "检测到第一次 Ctrl+C");
    // Too late for a pair, so this press becomes the first of the next one: with presses at 0, 600
    // and 900 ms, the one at 900 fires.
    state.pending_first_copy = now;
  }
}

}  // namespace

KeyEvent handle_key_event(const KeyCallbackContext& context, const KeyEvent& event) {
  if (context.event_counter) count_event(*context.event_counter);
  if (!context.state) return event;

  KeyEvent out = event;
  context.state->with([&](DoubleTapState& state) {
    if (event.type == kEventFlagsChanged) {
      state.control_held = (event.flags & kFlagControl) != 0;
      state.command_held = (event.flags & kFlagCommand) != 0;
      state.option_held = (event.flags & kFlagOption) != 0;
      // Both presses of C must fall within one hold of Command; letting go in between starts over.
      if (!state.command_held) state.pending_first_copy.reset();
    } else if (event.type == kEventKeyDown) {
      if (event.key_code == kKeyC && state.command_held) {
        on_command_c(context, state);
      } else if (event.key_code == kKeySpace && state.option_held) {
        if (context.holds_option_space && !context.holds_option_space()) {
          LOGGER().log("DEBUG", "Alt+Space 由桌面环境占用，忽略");
          // Leaves only the lambda; `out` is still the unchanged event and is passed on.
          return;
        }
        LOGGER().log("INFO", "检测到 Alt+Space 快捷键！");
        if (context.start_option_space) context.start_option_space();
        out.type = kEventNull;
      }
    }
  });
  return out;
}

}  // namespace tervia::hotkey
