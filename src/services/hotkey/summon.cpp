/*
 * Carries out the gestures on the main window. A double copy passes through its switch, the
 * clipboard, the window check, placement, showing and focusing, and ends by sending `main-show`;
 * Alt+Space skips the clipboard and ends at the focus, without an event. A disabled switch or a
 * missing window ends either one early, and so does an unreadable or blank clipboard for the
 * double copy. Failures to place, show or focus are logged and the sequence goes on.
 */
#include "services/hotkey/summon.hpp"

#include "services/clipboard.hpp"
#include "services/hotkey/summon_key_notice.hpp"
#include "services/settings/settings_service.hpp"
#include "services/logger.hpp"
#include "services/translation/translation_service.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace {

// A missing cell, as when no `AppState` is installed, counts as on too, so a gesture is skipped
// only when its switch can be read and is off.
bool switch_on(const std::shared_ptr<Guarded<bool>>& cell) {
  // A poisoned lock counts as on.
  return !cell || cell->get_or(true);
}

// On the monitor under the cursor; when that fails, the window's own monitor.
void place_main(shell::Shell& shell) {
  if (auto placed = center_window_on_active_screen(shell, kMainWindow); !placed) {
    // The result of the second attempt is dropped, since the callers show the window wherever it
    // then stands.
    LOGGER().log("ERROR", "窗口居中失败: " + placed.error());
    (void)center_window_on_screen(shell, kMainWindow);
  }
}

void show_and_focus(shell::Shell& shell) {
  if (auto shown = shell.show(kMainWindow); shown)
    LOGGER().log("INFO", "主窗口显示成功");
  else
    LOGGER().log("ERROR", "主窗口显示失败: " + shown.error());
  // Tried even if showing failed; the two outcomes are logged separately.
  if (auto focused = shell.set_focus(kMainWindow); focused)
    LOGGER().log("DEBUG", "主窗口获得焦点");
  else
    LOGGER().log("ERROR", "主窗口获取焦点失败: " + focused.error());
}

}  // namespace

void handle_double_copy(shell::Shell& shell, std::shared_ptr<const AppState> state, const Sleeper& sleep) {
  // AppState exists whenever the listener runs: it starts only after a successful start-up.
  if (!switch_on(state ? state->double_copy_enabled : nullptr)) {
    LOGGER().log("DEBUG", "双击复制翻译已禁用，跳过");
    return;
  }
  LOGGER().log("INFO", "检测到双击复制！开始处理主窗口显示...");
  LOGGER().log("DEBUG", "正在读取剪贴板内容...");
  // Read before the window is touched, so an unreadable or blank clipboard leaves it as it was.
  auto content = read_clipboard(shell);
  if (!content) {
    LOGGER().log("ERROR", "读取剪贴板失败: " + content.error());
    return;
  }
  // Refused text never reaches the page: main comes up with the page's message for the reason instead.
  ojson payload = ojson(content->text);
  std::size_t chars = 0;
  if (content->refusal) {
    LOGGER().log("WARN", *content->refusal == ClipboardRefusal::TooLong
                             ? "剪贴板文本过长（超过 " + std::to_string(kMaxTranslationChars) + " 个字符），只显示提示"
                             : std::string("剪贴板文本包含空字符 (NUL)，只显示提示"));
    payload = ojson::object();
    payload["refused"] = std::string(clipboard_refusal_reason(*content->refusal));
  } else {
    chars = char_count(content->text);
    LOGGER().log("INFO", "剪贴板内容读取成功，长度: " + std::to_string(chars) + " 字符");
    // Only accepted text is tested for being blank. Refused text skips this test and goes on,
    // because the page still has a reason to show.
    if (is_blank(content->text)) {
      LOGGER().log("INFO", "跳过：剪贴板内容为空或仅包含空白字符");
      return;
    }
  }
  LOGGER().log("DEBUG", "正在获取主窗口...");
  if (!shell.window_exists(kMainWindow)) {
    LOGGER().log("ERROR", "无法获取主窗口！窗口可能未创建或已销毁");
    return;
  }
  LOGGER().log("INFO", "成功获取到主窗口");

  // Both conditions are false without an `AppState`, so the window is then placed as usual.
  const bool pinned = state && state->window_state && state->window_state->is_pinned();
  const bool translating = state && is_translation_active(*state);
  LOGGER().log("DEBUG", std::string("主窗口状态 - 固定: ") + (pinned ? "true" : "false") +
                            ", 加载中: " + (translating ? "true" : "false"));
  // Only the move is skipped: a pinned or translating window is still shown, focused and sent the
  // event.
  if (pinned || translating) {
    LOGGER().log("INFO", "主窗口已固定或加载中，保持当前位置");
  } else {
    place_main(shell);
    LOGGER().log("INFO", "主窗口固定显示在当前屏幕顶部 5% 处居中");
  }
  LOGGER().log("DEBUG", "正在显示主窗口...");
  show_and_focus(shell);
  // When the listener started this handler, the pause holds up a runtime task and not the key
  // callback.
  sleep(std::chrono::milliseconds(50));
  LOGGER().log("DEBUG", "正在发送 main-show 事件...");
  // The line says what became of the event: a page still loading (or reloading) gets it once it listens.
  const std::string sent = content->refusal ? "main-show 事件发送成功，未带文本: " +
                                                   std::string(clipboard_refusal_reason(*content->refusal))
                                             : "main-show 事件发送成功，文本长度: " + std::to_string(chars);
  const std::string kept = content->refusal ? "main-show 事件已保留，页面开始监听后送达，未带文本: " +
                                                   std::string(clipboard_refusal_reason(*content->refusal))
                                             : "main-show 事件已保留，页面开始监听后送达，文本长度: " + std::to_string(chars);
  // The callback takes copies of both log lines, so it does not depend on this function's locals
  // when the delivery is reported.
  auto emitted = shell.emit_with_outcome("main-show", payload, [sent, kept](shell::EventDelivery delivery) {
    switch (delivery) {
      case shell::EventDelivery::Delivered:
        LOGGER().log("INFO", sent);
        break;
      case shell::EventDelivery::Kept:
        LOGGER().log("INFO", kept);
        break;
      case shell::EventDelivery::Dropped:
        LOGGER().log("ERROR", "main-show 事件发送失败: 没有页面在监听");
        break;
    }
  });
  // This is the failure of the emit call itself; the fate of an event it took on is logged by the
  // callback above.
  if (!emitted) LOGGER().log("ERROR", "main-show 事件发送失败: " + emitted.error());
}

void handle_option_space(shell::Shell& shell, std::shared_ptr<const AppState> state) {
  if (!switch_on(state ? state->alt_space_enabled : nullptr)) {
    LOGGER().log("DEBUG", "Alt+Space 快捷键已禁用，跳过");
    return;
  }
  LOGGER().log("INFO", "检测到 Alt+Space 快捷键！正在显示主窗口...");
  if (!shell.window_exists(kMainWindow)) {
    LOGGER().log("ERROR", "无法获取主窗口");
    return;
  }
  // There is no check for pinning or a running translation here, so even a pinned window moves to
  // the monitor under the cursor.
  place_main(shell);
  show_and_focus(shell);
}

void announce_summon_key_taken(std::shared_ptr<const AppState> state) {
  // Stays in force when there is no settings service or the preferences cannot be read.
  std::string locale = "zh-CN";
  if (state && state->settings_service)
    if (auto preferences = state->settings_service->get_app_preferences(); preferences) locale = preferences->locale;
  if (hotkey::show_desktop_notification(hotkey::summon_key_notice(locale)))
    LOGGER().log("INFO", "已通过桌面通知告知 Alt+Space 被桌面环境占用");
  else
    LOGGER().log("DEBUG", "没有可用的桌面通知服务，Alt+Space 被占用的提示仅显示在设置中");
}

hotkey::Summoning summoning(std::shared_ptr<const ManagedState> managed) {
  hotkey::Summoning s;
  // get() runs at each gesture, so an `AppState` installed after summoning() returned is still
  // picked up. The lambda shares ownership of `managed` and keeps it alive.
  s.handle_double_copy = [managed](shell::Shell& shell) { handle_double_copy(shell, managed->app_state.get()); };
  s.handle_option_space = [managed](shell::Shell& shell) { handle_option_space(shell, managed->app_state.get()); };
  s.announce_summon_key_taken = [managed](shell::Shell&) { announce_summon_key_taken(managed->app_state.get()); };
  // The Status is dropped because the callback type returns void.
  s.center_window_on_screen = [](shell::Shell& shell, std::string_view label) {
    (void)center_window_on_screen(shell, label);
  };
  return s;
}

}  // namespace tervia
