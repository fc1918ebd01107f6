/*
 * Checks the system commands and the switch to developer mode. Commands are called by name through
 * a harness, and each test compares the reply with what the fake shell recorded: opened addresses,
 * emitted events and the tray menu. The switch is also called directly with a store callback that
 * counts writes, so a test can make the write fail. The logger and the summon key grab are shared
 * across the process, so the test that uses them clears the log first and detaches its listener at
 * the end.
 */
#include "commands/system.hpp"

#include <gtest/gtest.h>

#include "repositories/settings.hpp"
#include "services/desktop/tray.hpp"
#include "services/hotkey/summon_key_grab.hpp"
#include "services/logger.hpp"
#include "services/settings/dev_mode.hpp"
#include "services/storage/database_init.hpp"
#include "support/command_harness.hpp"
#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::commands;
using tervia::testing::CommandHarness;

// The climb is from the program file to its third parent. /a/b/x passes /a/b and /a and ends at /,
// which still counts as an answer. /a/x is already at / after two steps, so there is no third
// parent and the path is refused.
TEST(BundlePath, ThreeLevelsUp) {
  struct Case {
    const char* exe;
    const char* expected;  // null: the refusal
  } cases[] = {
      {"/Applications/X.app/Contents/MacOS/x", "/Applications/X.app"},
      {"/opt/AppDir/usr/bin/tervia-translator", "/opt/AppDir"},
      {"/a/b/x", "/"},
      {"/a/x", nullptr},
      {"/x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = bundle_path_from_executable(c.exe);
    if (c.expected) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.exe;
      EXPECT_EQ(r->string(), c.expected);
    } else {
      ASSERT_FALSE(r) << c.exe;
      EXPECT_EQ(r.error(), "无法定位应用路径");
    }
  }
}

TEST(SystemCommands, BundlePathOfTheRunningProgram) {
  CommandHarness h;
  const auto answer = h.shell.call("get_app_bundle_path");
  // The expected path is worked out at run time, so the test does not depend on where the test
  // program was built.
  const auto expected = app_bundle_path();
  ASSERT_TRUE(expected);
  EXPECT_EQ(answer.value, ojson(*expected));
  EXPECT_EQ(h.shell.call("reveal_app_in_finder").value, ojson());
  // The opener gets the folder that holds the bundle, not the bundle itself: for /opt/AppDir that
  // would be /opt.
  EXPECT_EQ(h.shell.opened(), std::vector<std::string>{std::filesystem::path(*expected).parent_path().string()});
  // From here the fake opener fails with this text, which the command must hand back unchanged as
  // its error.
  h.shell.fail("open_with_system", "xdg-open: not found");
  const auto refused = h.shell.call("reveal_app_in_finder");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, ojson("xdg-open: not found"));
}

TEST(SystemCommands, PrivacyPanes) {
  CommandHarness h;
  const std::string base = "x-apple.systempreferences:com.apple.preference.security?Privacy_";
  // Left is the word the page sends, right the ending of the pane's address. The endings cannot be
  // derived from the words by changing case: files becomes AllFiles and input_monitoring becomes
  // ListenEvent.
  const std::pair<const char*, const char*> cases[] = {
      {"accessibility", "Accessibility"}, {"files", "AllFiles"}, {"screen_recording", "ScreenRecording"},
      {"input_monitoring", "ListenEvent"}};
  for (const auto& [panel, pane] : cases) {
    // Without this, opened() would still hold the addresses of earlier rounds and the one-element
    // comparison would fail.
    h.shell.clear_records();
    EXPECT_EQ(h.shell.call("open_privacy_panel", R"({"panel":")" + std::string(panel) + "\"}").value, ojson());
    EXPECT_EQ(h.shell.opened(), std::vector<std::string>{base + pane}) << panel;
  }
  // Any other text is refused and never reaches the opener, whether it reads as an option or an address.
  for (const char* panel : {"Accessibility", "", "camera", "--help", "https://example.com", "accessibility "}) {
    h.shell.clear_records();
    const auto unknown = h.shell.call("open_privacy_panel", ojson{{"panel", panel}}.dump());
    EXPECT_FALSE(unknown.ok) << panel;
    // The refusal is the same for each text and does not repeat what was sent. A capital letter or
    // a trailing blank is enough to be refused, so the match is exact.
    EXPECT_EQ(unknown.value, ojson("invalid args `panel` for command `open_privacy_panel`: unknown privacy panel"));
    EXPECT_TRUE(h.shell.opened().empty()) << panel;
  }
  // An opener that cannot be started is the command's failure, not a success.
  h.shell.fail("open_with_system", "Failed to execute child process “xdg-open” (No such file or directory)");
  const auto refused = h.shell.call("open_privacy_panel", R"({"panel":"accessibility"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, ojson("Failed to execute child process “xdg-open” (No such file or directory)"));
  h.shell.clear_records();
  // A missing key has its own wording, distinct from an unknown panel, and it too stops before the
  // opener.
  EXPECT_EQ(h.shell.call("open_privacy_panel", "{}").value,
            ojson("invalid args `panel` for command `open_privacy_panel`: command open_privacy_panel missing required "
                  "key panel"));
  EXPECT_TRUE(h.shell.opened().empty());
}

TEST(SystemCommands, LogsAndAppInfo) {
  CommandHarness h;
  LOGGER().clear();
  EXPECT_EQ(h.shell.call("get_logs").value, ojson::array());
  for (int i = 0; i < 600; ++i) LOGGER().log("INFO", "line " + std::to_string(i));
  const auto logs = h.shell.call("get_logs").value;
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs.front()["message"], "line 100");
  EXPECT_EQ(logs.back()["message"], "line 599");
  EXPECT_EQ(h.shell.call("clear_logs").value, ojson());
  EXPECT_EQ(h.shell.call("get_logs").value, ojson::array());

  // No app state is installed yet, so the command answers with an error text instead of an object.
  EXPECT_EQ(h.shell.call("get_app_info").value,
            ojson("state not managed for field `state` on command `get_app_info`. You must call `.manage()` before "
                  "using this command"));
  auto state = h.install_state(true);
  // Compared as dumped text, so the order of the keys is checked as well as their values.
  // alt_space_held is null while no listener is attached, which differs from false.
  EXPECT_EQ(dump_json(h.shell.call("get_app_info").value), R"({"version":"1.4.1","dev_mode":true,"alt_space_held":null})");
  // The flag was true just before. Once poisoned it is reported as false, and the command still
  // answers.
  state->dev_mode_enabled->poison_for_test();
  EXPECT_EQ(dump_json(h.shell.call("get_app_info").value), R"({"version":"1.4.1","dev_mode":false,"alt_space_held":null})");
  // While a listener runs, whether it holds Alt+Space.
  for (const bool held : {false, true}) {
    // The second round attaches over the first without a detach, so the newest listener has to be
    // the one that is asked.
    hotkey::summon_key_grab().attach([held] { return held; }, [] {});
    EXPECT_EQ(h.shell.call("get_app_info").value["alt_space_held"], held);
  }
  // Brings the answer back to null and leaves no listener behind for later tests in this process.
  hotkey::summon_key_grab().detach();
  EXPECT_EQ(h.shell.call("get_app_info").value["alt_space_held"], nullptr);
}

TEST(DeveloperMode, TurnsOnOnceStoresRebuildsAndAnnounces) {
  tervia::testing::FakeShell shell;
  auto state = tervia::testing::make_test_app_state();
  int writes = 0;
  // Stands in for the database write, so the number of writes can be counted.
  DevModeStore store = [&](const AppState&) -> Expected<void, std::string> {
    ++writes;
    return {};
  };
  auto tray = shell.create_tray(tray_icon_png(), *build_tray_menu(false), nullptr);
  // enable_dev_mode gets no tray argument. It finds the tray through this slot, so the slot must
  // be filled before the calls below.
  state->tray_slot->set(*tray);

  ASSERT_TRUE(enable_dev_mode(shell, *state, store));
  // The second call succeeds because the flag is already on: it adds neither a write nor an event.
  ASSERT_TRUE(enable_dev_mode(shell, *state, store));
  EXPECT_EQ(writes, 1);
  // The fallback is the opposite of the expected value, so a flag that cannot be read would fail
  // the check.
  EXPECT_TRUE(state->dev_mode_enabled->get_or(false));
  const auto events = shell.events_named("dev-mode-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, ojson(true));
  // The menu without developer mode has five entries. The log entry is the sixth, placed at index
  // 4, just before the last one.
  ASSERT_EQ(shell.tray()->menu.size(), 6u);
  EXPECT_EQ(shell.tray()->menu[4].text, "日志");
}

TEST(DeveloperMode, AFailedWriteClearsTheFlagSoARetryRetries) {
  tervia::testing::FakeShell shell;
  auto state = tervia::testing::make_test_app_state();
  auto tray = shell.create_tray(tray_icon_png(), *build_tray_menu(false), nullptr);
  state->tray_slot->set(*tray);
  int writes = 0;
  bool broken = true;
  DevModeStore store = [&](const AppState&) -> Expected<void, std::string> {
    ++writes;
    // broken is captured by reference, so clearing it later makes the same store succeed.
    if (broken) return unexpected(std::string("attempt to write a readonly database"));
    return {};
  };
  EXPECT_EQ(enable_dev_mode(shell, *state, store).error(), "attempt to write a readonly database");
  // With true as the fallback, false can only come from the flag itself. If it had stayed on after
  // the failed write, the next call would report success without storing anything.
  EXPECT_FALSE(state->dev_mode_enabled->get_or(true));
  EXPECT_EQ(shell.tray()->menu.size(), 5u);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(enable_dev_mode(shell, *state, store));
  EXPECT_EQ(writes, 2);  // retried, not answered from the flag
  broken = false;
  EXPECT_TRUE(enable_dev_mode(shell, *state, store));
  EXPECT_EQ(shell.tray()->menu.size(), 6u);
  // Three calls, one event: the two failed attempts announced nothing.
  EXPECT_EQ(shell.events_named("dev-mode-changed").size(), 1u);
}

TEST(DeveloperMode, PoisonedFlagStillWritesAndTheCommandNeedsAppState) {
  tervia::testing::FakeShell shell;
  auto state = tervia::testing::make_test_app_state();
  // A poisoned flag cannot tell whether the mode is already on, so the call must go on to the
  // store instead of stopping early.
  state->dev_mode_enabled->poison_for_test();
  int writes = 0;
  ASSERT_TRUE(enable_dev_mode(shell, *state, [&](const AppState&) -> Expected<void, std::string> {
    ++writes;
    return {};
  }));
  EXPECT_EQ(writes, 1);

  // A fresh harness without app state: the command is refused before it can emit anything.
  CommandHarness h;
  EXPECT_EQ(h.shell.call("enable_dev_mode").value,
            ojson("state not managed for field `state` on command `enable_dev_mode`. You must call `.manage()` before "
                  "using this command"));
  EXPECT_TRUE(h.shell.events().empty());
}

TEST(DeveloperMode, CommandStoresTheSettingInTheDatabase) {
  // Declared first and so destroyed last, after the harness and the state whose pool has its
  // database in this folder.
  tervia::test::TempDir dir;
  CommandHarness h;
  auto state = tervia::testing::make_test_app_state();
  state->db_pool = tervia::test::init_db(dir.path());
  h.managed->app_state.install(state);
  ASSERT_TRUE(create_app_tray(h.shell, *state));

  EXPECT_EQ(h.shell.call("enable_dev_mode").value, ojson());
  // Reads the row back directly, since get_app_info could answer from the flag in memory. The
  // result has two layers: ASSERT_TRUE covers a failed read, and the comparison below covers a
  // missing row.
  auto stored = repo::settings::get_value(*state->db_pool, "dev_mode");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional<std::string>("true"));
  EXPECT_EQ(h.shell.call("get_app_info").value["dev_mode"], true);
  EXPECT_EQ(h.shell.tray()->menu.size(), 6u);
  EXPECT_EQ(h.shell.events_named("dev-mode-changed").size(), 1u);
}

TEST(DeveloperMode, CommandReportsAFailedWrite) {
  tervia::test::TempDir dir;
  CommandHarness h;
  auto state = tervia::testing::make_test_app_state();
  state->db_pool = tervia::test::init_db(dir.path());
  // The database opens normally and only then loses its table, so the failure comes from the write
  // itself and not from the pool.
  tervia::test::exec_sql(dir.path() / std::string(kDatabaseFileName), "DROP TABLE settings");
  h.managed->app_state.install(state);
  ASSERT_TRUE(create_app_tray(h.shell, *state));

  const auto answer = h.shell.call("enable_dev_mode");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.is_string());
  // Looks only for the table's name, so the test does not depend on the full wording of the
  // database error.
  EXPECT_NE(answer.value.get<std::string>().find("settings"), std::string::npos) << answer.value;
  EXPECT_EQ(h.shell.call("get_app_info").value["dev_mode"], false);
  EXPECT_EQ(h.shell.tray()->menu.size(), 5u);
  EXPECT_TRUE(h.shell.events().empty());
}
