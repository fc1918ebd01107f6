/*
 * Builds the tray menu, creates the icon and acts on menu clicks. create_app_tray leaves the
 * icon's handle in the state's tray slot, where refresh_tray_menu later finds it. The item ids tie
 * the menu to the click handler: an id added to the menu but not to handle_tray_menu_event does
 * nothing when clicked.
 */
#include "services/desktop/tray.hpp"

#include <cstring>

#include "services/desktop/window.hpp"
#include "services/logger.hpp"
#include "utils/try.hpp"

namespace tervia {

shell::Result<std::vector<shell::MenuItem>> build_tray_menu(bool dev_mode) {
  std::vector<shell::MenuItem> menu{
      {"show", "打开翻译窗口 (Alt+Space)"},
      {"settings", "打开设置"},
      {"history", "历史"},
      {"about", "关于"},
  };
  if (dev_mode) menu.push_back({"logs", "日志"});
  menu.push_back({"quit", "退出"});
  return menu;
}

shell::Status check_tray_icon(const std::vector<std::uint8_t>& png) {
  // Bytes 0 to 7 are the signature, 12 to 15 the chunk type, 16 to 19 the width and 20 to 23 the
  // height. The minimum of 33 is 8 for the signature plus 4 + 4 + 13 + 4 for the whole IHDR chunk,
  // and testing it first keeps the reads in range.
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  // Signature, then the IHDR chunk: length 13, type, width and height (big-endian, both non-zero).
  const bool ok = png.size() >= 33 && std::memcmp(png.data(), kSignature, 8) == 0 &&
                  std::memcmp(png.data() + 12, "IHDR", 4) == 0 &&
                  (png[16] | png[17] | png[18] | png[19]) != 0 && (png[20] | png[21] | png[22] | png[23]) != 0;
  if (!ok) return unexpected(std::string("Failed to load icon"));
  return {};
}

namespace {
bool read_dev_mode(const AppState& state) {
  return state.dev_mode_enabled && state.dev_mode_enabled->get_or(false);
}
}  // namespace

shell::Status create_app_tray(shell::Shell& shell, const AppState& state) {
  LOGGER().log("INFO", "正在初始化系统托盘...");
  auto menu = TRY(build_tray_menu(read_dev_mode(state)));
  const auto& icon = tray_icon_png();
  // Checked before the shell is asked for an icon, so a bad image ends the setup with nothing
  // created.
  TRY(check_tray_icon(icon));
  auto tray = TRY(shell.create_tray(icon, std::move(menu),
                                    [](shell::Shell& s, std::string_view id) { handle_tray_menu_event(s, id); }));
  if (state.tray_slot) state.tray_slot->set(std::optional<shell::TrayIconHandle>(std::move(tray)));
  LOGGER().log("INFO", "系统托盘初始化完成");
  return {};
}

void refresh_tray_menu(shell::Shell& shell, const AppState& state) {
  if (!state.tray_slot) return;
  auto menu = build_tray_menu(read_dev_mode(state));
  if (!menu) return;
  // The handle is copied out: no lock is held across a window operation.
  auto tray = state.tray_slot->with([](std::optional<shell::TrayIconHandle>& slot) { return slot; });
  // The outer level is empty when the guarded slot gave nothing, the inner one when no icon has
  // been stored.
  if (!tray || !*tray) return;
  (void)shell.set_tray_menu(**tray, std::move(*menu));
}

void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id) {
  // Should exit return, "quit" matches none of the branches below and the function ends there.
  if (item_id == "quit") shell.exit(0);
  std::string_view label;
  bool centre = false;
  if (item_id == "show") {
    label = kMainWindow;
    centre = true;
  } else if (item_id == "logs" || item_id == "about") {
    // These item ids double as window labels; only "show" needs translating to the main window's
    // label.
    label = item_id;
    centre = true;
  } else if (item_id == "history" || item_id == "settings") {
    label = item_id;
  } else {
    return;
  }
  // A window that does not exist is not created here; the click is ignored.
  if (!shell.window_exists(label)) return;
  // Moved before it is shown, so the window does not appear at its old place first.
  if (centre) (void)center_window_on_screen(shell, label);
  (void)shell.show(label);
  (void)shell.set_focus(label);
}

}  // namespace tervia
