/*
 * Switches between listening and waiting for permission. start_listener starts either the listener
 * thread or the permission poll; a poll sleeps, checks, and on success calls start_listener and
 * ends. The second poll, started by the listener thread, covers the case where permission was
 * reported but the key source could not be created.
 */
#include "services/hotkey/permission_watch.hpp"

#include "services/hotkey/listener.hpp"
#include "services/logger.hpp"
#include "utils/try.hpp"

namespace tervia::hotkey {

void start_listener(shell::Shell& app, EnvironmentPtr env) {
  LOGGER().log("INFO", "正在启动 X11 XInput 2 热键监听器...");
  if (check_accessibility_permission(*env)) {
    start_watch_thread(app, *env, [&app, env] { run_listener_thread(app, env); });
    return;
  }

  LOGGER().log("INFO", "检测到未授权辅助功能，打开权限助手并跳转系统设置");
  // Placement comes before showing, so the window comes up in its final position.
  if (app.window_exists("permissions") && env->summoning.center_window_on_screen)
    env->summoning.center_window_on_screen(app, "permissions");
  // A guide that cannot be shown is only logged; the poll below starts all the same and still
  // notices a later grant.
  if (auto shown = show_permissions_window_for_app(app); !shown)
    LOGGER().log("ERROR", "权限助手窗口显示失败: " + shown.error());
  // Linux has no settings pane that grants keyboard access: handing the macOS address to the opener
  // would only start a failing helper. The guide window says what the session lacks.
  start_watch_thread(app, *env, [&app, env] { poll_accessibility_permission(app, env); });
}

bool check_accessibility_permission(const ListenerEnvironment& env) {
  // A missing `is_trusted` function counts as no permission.
  const bool trusted = env.is_trusted && env.is_trusted();
  LOGGER().log("INFO", std::string("检查辅助功能权限: ") + (trusted ? "已授权" : "未授权"));
  return trusted;
}

shell::Status show_permissions_window_for_app(shell::Shell& app) {
  constexpr std::string_view label = "permissions";
  if (!app.window_exists(label)) return unexpected(std::string("权限助手窗口未创建"));
  TRY(app.show(label));
  TRY(app.unminimize(label));
  TRY(app.set_focus(label));
  return {};
}

void poll_accessibility_permission(shell::Shell& app, EnvironmentPtr env) {
  for (;;) {
    env->sleep(kPermissionPollInterval);
    if (check_accessibility_permission(*env)) {
      LOGGER().log("INFO", "检测到辅助功能权限已授予，重新启动监听器");
      start_listener(app, env);
      return;
    }
    LOGGER().log("DEBUG", "辅助功能权限仍未授予，等待中...");
  }
}

void poll_event_tap_access(shell::Shell& app, EnvironmentPtr env) {
  for (;;) {
    env->sleep(kPermissionPollInterval);
    if (env->probe_listen_only && env->probe_listen_only()) {
      LOGGER().log("INFO", "检测到辅助功能权限已授予！正在重新启动监听器...");
      // The probe and the permission check are separate questions: if the check still says no,
      // start_listener opens the guide and goes over to the other poll.
      start_listener(app, env);
      return;
    }
    LOGGER().log("DEBUG", "辅助功能权限仍未授予，继续等待...");
  }
}

}  // namespace tervia::hotkey
