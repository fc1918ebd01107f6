/*
 * Checks the tray menu, its icon and its events against a FakeShell that records what it is asked
 * to do. Menus are compared as id=text pairs, and events are judged by the recorded changes and
 * the windows' final positions. A refresh finds its icon through the handle kept in the app state,
 * so it has an effect only after the tray has been created.
 */
#include "services/desktop/tray.hpp"

#include <gtest/gtest.h>

#include "support/command_harness.hpp"

using namespace tervia;
using tervia::testing::FakeShell;

namespace {
std::vector<std::string> texts(const std::vector<shell::MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.id + "=" + item.text);
  return out;
}
}  // namespace

TEST(TrayMenu, ItemsInOrderWithLogsOnlyInDeveloperMode) {
  EXPECT_EQ(texts(*build_tray_menu(false)),
            (std::vector<std::string>{"show=打开翻译窗口 (Alt+Space)", "settings=打开设置", "history=历史",
                                      "about=关于", "quit=退出"}));
  EXPECT_EQ(texts(*build_tray_menu(true)),
            (std::vector<std::string>{"show=打开翻译窗口 (Alt+Space)", "settings=打开设置", "history=历史",
                                      "about=关于", "logs=日志", "quit=退出"}));
}

TEST(TrayIcon, EmbeddedGlyphIsA44PixelPng) {
  const auto& png = tray_icon_png();
  ASSERT_TRUE(check_tray_icon(png));
  // A PNG holds its width as a big-endian number at byte 16, after 8 signature bytes, 4 length
  // bytes and 4 type bytes; the height follows at 20. Bytes 0, 0, 0, 44 give 44.
  EXPECT_EQ((png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]), 44);
  EXPECT_EQ((png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23]), 44);
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_EQ(check_tray_icon({1, 2, 3}).error(), "Failed to load icon");
}

TEST(TrayMenuEvents, WindowsCentredOrShownWhereTheyAre) {
  FakeShell shell;
  for (const char* label : {"main", "about", "logs", "history", "settings"}) {
    auto w = shell.window(label);
    // A common start of {3, 3} lets the later checks tell a moved window from one left alone.
    w.position = {3, 3};
    shell.set_window(label, w);
  }
  for (const char* item : {"show", "about", "logs"}) {
    // The item `show` opens the window `main`; the other two ids equal their window labels.
    const std::string label = std::string(item) == "show" ? "main" : item;
    shell.clear_records();
    handle_tray_menu_event(shell, item);
    EXPECT_EQ(shell.changes(), (std::vector<std::string>{"set_position " + label, "show " + label, "set_focus " + label}));
    EXPECT_EQ(shell.window(label).position, (shell::PhysicalPosition{660, 54})) << item;
  }
  EXPECT_TRUE(shell.events().empty());  // `show` sends no text
  for (const char* item : {"history", "settings"}) {
    shell.clear_records();
    handle_tray_menu_event(shell, item);
    EXPECT_EQ(shell.changes(), (std::vector<std::string>{std::string("show ") + item, std::string("set_focus ") + item}));
    EXPECT_EQ(shell.window(item).position, (shell::PhysicalPosition{3, 3}));
  }
  shell.clear_records();
  handle_tray_menu_event(shell, "unknown");
  shell.remove_window("about");
  handle_tray_menu_event(shell, "about");
  shell.fail("show", "x");
  handle_tray_menu_event(shell, "history");  // failures dropped
  // The unknown id and the removed window add no change, and the failing `show` does not stop the
  // `set_focus` after it.
  EXPECT_EQ(shell.changes(), (std::vector<std::string>{"show history", "set_focus history"}));
  EXPECT_FALSE(shell.exit_code());
}

TEST(TrayRefresh, ReplacesTheMenuOfTheStoredIcon) {
  FakeShell shell;
  auto state = tervia::testing::make_test_app_state();
  refresh_tray_menu(shell, *state);  // no icon yet: nothing
  EXPECT_TRUE(shell.ops_named("set_tray_menu").empty());
  ASSERT_TRUE(create_app_tray(shell, *state));
  EXPECT_EQ(state->tray_slot->get_or(std::nullopt), shell.tray()->handle);
  EXPECT_EQ(shell.tray()->menu.size(), 5u);
  state->dev_mode_enabled->set(true);
  refresh_tray_menu(shell, *state);
  EXPECT_EQ(shell.tray()->menu.size(), 6u);
  shell.fail("set_tray_menu", "gone");
  // A menu built now would have five items, so the six seen below prove that the failed call
  // replaced nothing.
  state->dev_mode_enabled->poison_for_test();  // reads as false
  refresh_tray_menu(shell, *state);
  EXPECT_EQ(shell.tray()->menu.size(), 6u);  // the old menu stays
}
