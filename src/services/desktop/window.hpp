#pragma once
// Window placement and the main window's behaviours: top-centre placement on a monitor, showing on the
// current workspace, and hiding the main window after it lost the focus.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "services/application.hpp"
#include "shell/shell.hpp"

namespace tervia {

inline constexpr std::string_view kMainWindow = "main";

// The six window labels of the program.
bool is_app_window_label(std::string_view label);

// The outer top-left corner that centres a window of `window_width` horizontally on the monitor's full
// bounds with its top 5 % of the monitor's height below the monitor's top (integer arithmetic, physical px).
shell::PhysicalPosition top_center_position(const shell::Monitor& monitor, std::uint32_t window_width);

// Top-centre placement on the window's current monitor; without one nothing moves and it succeeds.
shell::Status center_window_on_screen(shell::Shell& shell, std::string_view label);

// Top-centre placement on the monitor under the cursor, falling back to the window's current monitor and then
// the primary monitor; "无法获取显示器信息" when none of them is found.
shell::Status center_window_on_active_screen(shell::Shell& shell, std::string_view label);

// Marks the window to be shown on the current workspace (once per window; logs the change or its failure).
void ensure_window_on_current_space(shell::Shell& shell, std::string_view label);

// Whether a translation is running (false without a translation service).
bool is_translation_active(const AppState& state);

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds duration);

// The task started when `main` lost the focus: after 50 ms, hides the window unless it has the focus again,
// no `AppState` is installed in `app_state`, it is pinned or a translation runs. Never fails outward; logs
// nothing.
void auto_hide_main_window(shell::Shell& shell, const AppStateSlot& app_state, const std::string& label,
                           const Sleeper& sleep = sleep_for);

}  // namespace tervia
