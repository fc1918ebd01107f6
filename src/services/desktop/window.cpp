/*
 * Positions windows near the top centre of a monitor, brings them to the active workspace and
 * hides a window that has lost focus. Both centring functions leave the arithmetic to
 * top_center_position and differ in how they pick the monitor: the window's own, or the one under
 * the cursor with fallbacks. A failed move to the workspace is logged, while a failed hide is
 * dropped.
 */
#include "services/desktop/window.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "services/logger.hpp"
#include "services/translation/translation_service.hpp"
#include "utils/try.hpp"

namespace tervia {

bool is_app_window_label(std::string_view label) {
  for (std::string_view l : {"main", "settings", "history", "logs", "about", "permissions"})
    if (label == l) return true;
  return false;
}

shell::PhysicalPosition top_center_position(const shell::Monitor& monitor, std::uint32_t window_width) {
  // The width difference as a 32-bit signed number, halved toward zero.
  const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(monitor.size.width - window_width));
  // Signed arithmetic matters when the window is wider than the monitor: 1920 - 800 gives an
  // offset of 560, and 1920 - 2000 gives -40, so the window overhangs equally on both sides.
  const std::int32_t x = monitor.position.x + diff / 2;
  // The top edge goes 5% down the monitor, 54 pixels for a height of 1080. The range checks come
  // before the cast because converting an out-of-range double to an integer is undefined.
  const double offset = static_cast<double>(monitor.size.height) * 0.05;
  std::int32_t dy;
  if (std::isnan(offset))
    dy = 0;
  else if (offset >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    dy = std::numeric_limits<std::int32_t>::max();
  else if (offset <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    dy = std::numeric_limits<std::int32_t>::min();
  else
    dy = static_cast<std::int32_t>(offset);
  return {x, monitor.position.y + dy};
}

shell::Status center_window_on_screen(shell::Shell& shell, std::string_view label) {
  const auto size = TRY(shell.outer_size(label));
  const auto monitor = TRY(shell.current_monitor(label));
  // No monitor counts as success here, with the window left where it is.
  if (!monitor) return {};
  return shell.set_position(label, top_center_position(*monitor, size.width));
}

shell::Status center_window_on_active_screen(shell::Shell& shell, std::string_view label) {
  const auto cursor = TRY(shell.cursor_position());
  const auto monitors = TRY(shell.available_monitors());
  const double cx = cursor.x;
  const double cy = cursor.y;
  std::optional<shell::Monitor> chosen;
  for (const auto& m : monitors) {
    const double left = m.position.x, top = m.position.y;
    // Left and top edges belong to the monitor, right and bottom edges do not. With two 1920-wide
    // monitors side by side from 0, a cursor at x = 1920 is on the second one only.
    if (left <= cx && cx < left + static_cast<double>(m.size.width) && top <= cy &&
        cy < top + static_cast<double>(m.size.height)) {
      chosen = m;
      break;
    }
  }
  // When the cursor is on no listed monitor, the window's own is tried, then the primary one.
  // Errors from these two queries are passed over; the function reports one only if both leave it
  // without a monitor.
  if (!chosen) {
    if (auto current = shell.current_monitor(label); current && *current) chosen = **current;
  }
  if (!chosen) {
    if (auto primary = shell.primary_monitor(); primary && *primary) chosen = **primary;
  }
  if (!chosen) return unexpected(std::string("无法获取显示器信息"));
  const auto size = TRY(shell.outer_size(label));
  return shell.set_position(label, top_center_position(*chosen, size.width));
}

void ensure_window_on_current_space(shell::Shell& shell, std::string_view label) {
  // The flag is set once per window; a second call changes nothing and logs nothing.
  static std::mutex mutex;
  // Allocated and never deleted, so it stays usable while other statics are destroyed at exit. The
  // shell's instance id is part of the key, so the same label under another shell counts as a new
  // window.
  static std::set<std::pair<std::uint64_t, std::string>>* const marked =
      new std::set<std::pair<std::uint64_t, std::string>>();
  {
    std::lock_guard lock(mutex);
    if (marked->contains({shell.instance_id(), std::string(label)})) return;
  }
  // Runs without the lock, so two threads may both get here for one window. A failure leaves the
  // window unmarked, and the next call tries again.
  if (auto status = shell.move_to_active_workspace(label); !status) {
    LOGGER().log("ERROR", "获取窗口 " + std::string(label) + " 的 X11 窗口失败，无法设置桌面行为: " + status.error());
    return;
  }
  {
    std::lock_guard lock(mutex);
    // Of two threads that both moved the window, only the one whose insert succeeds writes the log
    // line.
    if (!marked->insert({shell.instance_id(), std::string(label)}).second) return;
  }
  LOGGER().log("DEBUG", "已为窗口 " + std::string(label) +
                            " 启用跟随当前桌面，当前行为: 每次显示时将 _NET_WM_DESKTOP 设为当前桌面");
}

bool is_translation_active(const AppState& state) {
  return state.translation_service && state.translation_service->is_active();
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void auto_hide_main_window(shell::Shell& shell, const AppStateSlot& app_state, const std::string& label,
                           const Sleeper& sleep) {
  // The pause gives focus time to come back before it is tested, so a brief loss does not hide the
  // window.
  sleep(std::chrono::milliseconds(50));
  // A failed focus query does not count as focused, and the checks go on.
  if (auto focused = shell.is_focused(label); focused && *focused) return;
  const auto state = app_state.get();
  // Until a state is installed, neither the pin nor a running translation can be known, so the
  // window stays visible.
  if (!state) return;
  const bool pinned = state->window_state && state->window_state->is_pinned();
  if (pinned || is_translation_active(*state)) return;
  (void)shell.hide(label);
}

}  // namespace tervia
