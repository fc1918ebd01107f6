// Preferences: defaults, exact stored texts, the save transaction, the shared switches and the event.
#include <gtest/gtest.h>

#include "services/hotkey/summon_key_grab.hpp"
#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {
// Each of the six values differs from its default (solarized against dark, ja against zh-CN, an
// empty locale, both switches off), so a test can tell a saved value from a fallback.
constexpr const char* kSaved =
    R"({"preferences":{"theme":"solarized","primary_target":"ja","secondary_target":"fr","locale":"",)"
    R"("hotkey_double_copy":false,"hotkey_alt_space":false}})";
}  // namespace

TEST(Preferences, DefaultsWithoutRowsAndStoredTextsUnchanged) {
  SettingsHarness h;
  auto empty = h.call("get_app_preferences");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  // Compared as serialized text, so the order of the fields is checked along with their values.
  EXPECT_EQ(empty.value.dump(),
            R"({"theme":"dark","primary_target":"zh-CN","secondary_target":"en","locale":"zh-CN",)"
            R"("hotkey_double_copy":true,"hotkey_alt_space":true})");

  h.exec("INSERT INTO settings (key, value) VALUES ('theme', ''), ('locale', ' en ')");
  auto prefs = h.service->get_app_preferences();
  ASSERT_TRUE(prefs);
  // An empty or padded text that is stored is returned as it stands; the default is for a missing
  // row, not for an empty one.
  EXPECT_EQ(prefs->theme, "");
  EXPECT_EQ(prefs->locale, " en ");

  // Of these texts only the exact lower-case "false" turns the switch off. "False", "1" and the
  // empty text all read as on.
  struct Case { const char* stored; bool want; } cases[] = {
      {"TRUE", true}, {" true", true}, {"1", true}, {"", true}, {"false", false}, {"true", true}, {"False", true},
  };
  for (const auto& c : cases) {
    // The row exists from the second round on, hence the replace.
    h.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('hotkey_alt_space', '" + std::string(c.stored) + "')");
    auto p = h.service->get_app_preferences();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->hotkey_alt_space, c.want) << '"' << c.stored << '"';
  }
}

TEST(Preferences, SaveStoresAllRowsAppliesSwitchesAndAnnounces) {
  SettingsHarness h;
  // The row already holds the theme about to be saved, with an old time stamp. The count of 6
  // below then shows that a row is written again even when its value does not change.
  h.exec("INSERT INTO settings (key, value, updated_at) VALUES ('theme', 'solarized', '2000-01-01 00:00:00')");
  auto saved = h.call("save_app_preferences", kSaved);
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value.is_null());

  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM settings WHERE key IN ('theme','primary_target','secondary_target',"
                     "'locale','hotkey_double_copy','hotkey_alt_space') AND updated_at > '2001-01-01'"),
            6);
  EXPECT_EQ(h.text("SELECT value AS v FROM settings WHERE key = 'hotkey_double_copy'"), "false");
  // The empty locale is stored as a row of its own, which is why it reads back as empty and not as
  // zh-CN.
  EXPECT_EQ(h.text("SELECT value AS v FROM settings WHERE key = 'locale'"), "");

  auto read = h.call("get_app_preferences");
  EXPECT_EQ(read.value.dump(),
            R"({"theme":"solarized","primary_target":"ja","secondary_target":"fr","locale":"",)"
            R"("hotkey_double_copy":false,"hotkey_alt_space":false})");
  // The fallback passed to get_or is the opposite of the expected value, so a switch that cannot
  // be read fails the check and does not pass by luck. The other tests do the same.
  EXPECT_FALSE(h.double_copy->get_or(true));
  EXPECT_FALSE(h.alt_space->get_or(true));

  auto events = h.shell.events_named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  // The event has no target window, and its payload equals what a fresh read returns, so listeners
  // need not ask again.
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[0].payload, read.value);
}

TEST(Preferences, FailedFourthWriteChangesNothing) {
  SettingsHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('theme', 'light')");
  // The trigger aborts the insert of the locale row alone, so the save fails part of the way
  // through its rows.
  h.exec("CREATE TRIGGER fail_locale BEFORE INSERT ON settings WHEN NEW.key = 'locale' "
         "BEGIN SELECT RAISE(ABORT, 'locale refused'); END");
  auto saved = h.call("save_app_preferences", kSaved);
  ASSERT_FALSE(saved.ok);
  EXPECT_EQ(saved.value["code"], "DB_OPERATION_FAILED");
  EXPECT_EQ(saved.value["message_key"], "errors.database");
  EXPECT_EQ(saved.value["retryable"], true);
  EXPECT_NE(saved.value["message"].get<std::string>().find("locale refused"), std::string::npos);

  // One row holding the old theme means that whatever was written before the refusal has been
  // rolled back.
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM settings"), 1);
  EXPECT_EQ(h.text("SELECT value AS v FROM settings WHERE key = 'theme'"), "light");
  // The switches are still on and no event was sent, so neither may happen ahead of a successful
  // store.
  EXPECT_TRUE(h.double_copy->get_or(false));
  EXPECT_TRUE(h.alt_space->get_or(false));
  EXPECT_TRUE(h.shell.events_named("settings-changed").empty());
}

TEST(Preferences, FailedEventStillStoresAndApplies) {
  SettingsHarness h;
  h.shell.fail("emit", "webview gone");
  auto saved = h.call("save_app_preferences", kSaved);
  // An error here does not mean that nothing was saved: the rows and the switches have already
  // changed when the emit fails, as the reads below show. The caller only learns that the
  // announcement did not go out.
  ASSERT_FALSE(saved.ok);
  EXPECT_EQ(saved.value.dump(),
            R"({"code":"EVENT_EMIT_FAILED","message_key":"errors.event","message":"webview gone","retryable":true})");
  h.shell.clear_failures();
  auto read = h.call("get_app_preferences");
  EXPECT_EQ(read.value["theme"], "solarized");
  EXPECT_FALSE(h.double_copy->get_or(true));
  EXPECT_FALSE(h.alt_space->get_or(true));
}

TEST(Preferences, PoisonedSwitchIsSkippedOnly) {
  SettingsHarness h;
  h.double_copy->poison_for_test();
  auto saved = h.call("save_app_preferences", kSaved);
  // A poisoned switch does not fail the save, and the other switch still gets its new value.
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_FALSE(h.alt_space->get_or(true));
  EXPECT_TRUE(h.double_copy->is_poisoned());
}

TEST(Preferences, UnreadableArgumentStoresNothing) {
  SettingsHarness h;
  // The argument lacks "locale". A missing field is refused, unlike the empty text in kSaved,
  // which is a valid value.
  auto saved = h.call("save_app_preferences",
                      R"({"preferences":{"theme":"a","primary_target":"b","secondary_target":"c",)"
                      R"("hotkey_double_copy":true,"hotkey_alt_space":true}})");
  ASSERT_FALSE(saved.ok);
  // The refusal is a plain string and not the object with code and message_key that a failure
  // inside the command gives.
  EXPECT_EQ(saved.value, "invalid args `preferences` for command `save_app_preferences`: missing field `locale`");
  EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM settings"), 0);
  EXPECT_TRUE(h.shell.events_named("settings-changed").empty());
}

TEST(Preferences, StartUpReadsThemIntoTheSwitches) {
  SettingsHarness h;
  h.exec("INSERT INTO settings (key, value) VALUES ('hotkey_double_copy', 'false'), ('hotkey_alt_space', 'TRUE')");
  // A second service on the same pool and switches stands for a program start with rows already
  // stored.
  SettingsService fresh(h.pool, h.store, h.double_copy, h.alt_space);
  auto prefs = fresh.get_app_preferences();
  ASSERT_TRUE(prefs);
  // Start-up takes two steps, reading and then applying. The stored 'TRUE' counts as on, as in the
  // table of texts above.
  fresh.apply_runtime_preferences(*prefs);
  EXPECT_FALSE(h.double_copy->get_or(true));
  EXPECT_TRUE(h.alt_space->get_or(false));
}

TEST(Preferences, ReadFailureIsDatabaseError) {
  SettingsHarness h;
  // With no table the read must fail; the defaults are for missing rows and may not hide a broken
  // database.
  h.exec("DROP TABLE settings");
  auto read = h.call("get_app_preferences");
  ASSERT_FALSE(read.ok);
  EXPECT_EQ(read.value["code"], "DB_OPERATION_FAILED");
}

TEST(Preferences, ATextPastTheBoundIsRefusedAndNothingIsStored) {
  // 1 << 20 is 1048576, the length that the error message below must name.
  const std::string huge(1 << 20, 'x');
  for (const char* key : {"theme", "primary_target", "secondary_target", "locale"}) {
    // A fresh harness for each key, so that every field is shown to be bounded by itself and the
    // row count starts at zero.
    SettingsHarness h;
    json args = json::parse(kSaved);
    args["preferences"][key] = huge;
    auto saved = h.call("save_app_preferences", args.dump());
    ASSERT_FALSE(saved.ok) << key;
    EXPECT_EQ(saved.value, "invalid args `preferences` for command `save_app_preferences`: invalid length 1048576 for `" +
                               std::string(key) + "`, expected at most 64 characters")
        << key;
    EXPECT_EQ(h.number("SELECT COUNT(*) AS v FROM settings"), 0) << key;
    EXPECT_TRUE(h.shell.events_named("settings-changed").empty()) << key;
  }
  // At the bound, counted in characters: stored.
  SettingsHarness h;
  std::string longest;
  // The character takes three bytes in UTF-8, so 64 of them make 192 bytes. A bound counted in
  // bytes would refuse this text.
  for (int i = 0; i < 64; ++i) longest += "主";
  json args = json::parse(kSaved);
  args["preferences"]["theme"] = longest;
  auto saved = h.call("save_app_preferences", args.dump());
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(h.call("get_app_preferences").value["theme"], longest);
}

TEST(Preferences, AnOversizeStoredTextReadsAsItsDefaultAndStartUpGoesOn) {
  SettingsHarness h;
  // hex() writes two characters per byte, so the theme has 10485760 characters and primary_target
  // has 80, both above the bound of 64. One is huge and the other just too long, and both must
  // read as their defaults.
  h.exec("INSERT INTO settings (key, value) VALUES ('theme', hex(zeroblob(5242880))), ('locale', 'en'), "
         "('primary_target', hex(zeroblob(40))), ('secondary_target', 'ja')");
  SettingsService fresh(h.pool, h.store, h.double_copy, h.alt_space);
  auto prefs = fresh.get_app_preferences();
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->theme, "dark");
  EXPECT_EQ(prefs->primary_target, "zh-CN");
  // The rows within the bound keep their stored values, so an oversize text costs only its own
  // field.
  EXPECT_EQ(prefs->secondary_target, "ja");
  EXPECT_EQ(prefs->locale, "en");
}

TEST(Preferences, SavingWithAltSpaceOnAsksTheListenerToTakeTheKeyAgain) {
  SettingsHarness h;
  auto retries = std::make_shared<int>(0);
  // The second callback counts the requests to take the key again. The counter is shared with it,
  // so it stays valid for as long as the callback is held.
  hotkey::summon_key_grab().attach([] { return false; }, [retries] { ++*retries; });
  ASSERT_TRUE(h.call("save_app_preferences", kSaved).ok);  // the switch off: no attempt
  EXPECT_EQ(*retries, 0);
  std::string on = kSaved;
  // 24 is the length of the replaced text, "hotkey_alt_space":false with its quotes. A change to
  // that text in kSaved needs the number changed too.
  on.replace(on.find(R"("hotkey_alt_space":false)"), 24, R"("hotkey_alt_space":true)");
  ASSERT_TRUE(h.call("save_app_preferences", on).ok);
  EXPECT_EQ(*retries, 1);
  // The grab is reached through a free function and not through the harness, so the callbacks are
  // taken off here to keep them out of later tests.
  hotkey::summon_key_grab().detach();
}
