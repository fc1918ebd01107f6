#pragma once
// Starts the keyboard listener when the process may listen to the keyboard, and otherwise shows the
// permission guide and polls until it may. At any time at most one of the listener thread and the two
// poll threads is alive.
#include <string>

#include "services/hotkey/environment.hpp"
#include "shell/shell.hpp"

namespace tervia::hotkey {

inline constexpr std::chrono::milliseconds kPermissionPollInterval{3000};

void start_listener(shell::Shell& app, EnvironmentPtr env);

// Logs "检查辅助功能权限: 已授权|未授权" and returns the answer.
bool check_accessibility_permission(const ListenerEnvironment& env);
// The body of the `check_accessibility` command: the X11 check (a display offering XInput 2.2).
bool check_accessibility_permission();

// Shows, un-minimises and focuses the `permissions` window.
shell::Status show_permissions_window_for_app(shell::Shell& app);

void poll_accessibility_permission(shell::Shell& app, EnvironmentPtr env);
void poll_event_tap_access(shell::Shell& app, EnvironmentPtr env);

}  // namespace tervia::hotkey
