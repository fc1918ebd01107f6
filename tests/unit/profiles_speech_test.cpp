// Speech profiles: the view, and the update with its enable rule, key change and rollback.
#include <gtest/gtest.h>

#include <future>

#include "support/bounded_wait.hpp"
#include "support/invalid_config.hpp"
#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

std::string speech_update(std::string_view id, bool active, std::string_view model, std::string_view voice,
                          std::string_view format, std::string_view secret_change, std::string_view base_url = "null") {
  return R"({"update":{"id":)" + ojson(std::string(id)).dump() + R"(,"active":)" + (active ? "true" : "false") +
         R"(,"model":)" + ojson(std::string(model)).dump() + R"(,"base_url":)" + std::string(base_url) +
         R"(,"voice":)" + ojson(std::string(voice)).dump() + R"(,"audio_format":)" + ojson(std::string(format)).dump() +
         R"(,"secret_change":)" + std::string(secret_change) + "}}";
}

}  // namespace

TEST(SpeechProfiles, SeededPresetAndCustomRows) {
  SettingsHarness h;
  auto seeded = h.call("list_speech_provider_profiles");
  ASSERT_TRUE(seeded.ok) << seeded.value.dump();
  ASSERT_EQ(seeded.value.size(), 1u);
  const auto& p = SPEECH_PROVIDER_PRESET;
  ojson want = ojson::object();
  want["id"] = "xiaomi";
  want["display_name"] = "小米 MiMo TTS";
  want["active"] = false;
  want["model"] = "mimo-v2-tts";
  want["base_url"] = std::string(p.default_base_url);
  want["voice"] = "mimo_default";
  want["audio_format"] = "wav";
  want["api_key_configured"] = false;
  want["is_preset"] = true;
  want["api_key_optional"] = false;
  want["default_base_url"] = std::string(p.default_base_url);
  want["default_model"] = "mimo-v2-tts";
  want["default_voice"] = "mimo_default";
  want["default_audio_format"] = "wav";
  // Comparing dumps instead of values pins the order of the fields as well as their content.
  EXPECT_EQ(seeded.value[0].dump(), want.dump());

  // Blank stored values of the preset are read as its defaults, while ' MP3 ' is only trimmed for
  // the view. Lower-casing belongs to the update, so a row written some other way keeps its
  // capitals in the list.
  h.exec("UPDATE speech_provider_configs SET voice = ' ', base_url = '  ', audio_format = ' MP3 '");
  h.exec("INSERT INTO speech_provider_configs (provider_name, enabled, api_key, model, base_url, voice, audio_format) "
         "VALUES ('custom', 0, '', ' ', NULL, '', ''), ('Zed', 0, '', 'm', NULL, 'v', 'wav')");
  // A key made of blanks counts as no key, so the custom row below still reports
  // api_key_configured as false.
  h.store->put(skey("custom"), "   ");
  auto listed = h.call("list_speech_provider_profiles");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(listed.value[0]["id"], "Zed");  // database order, no preset first
  EXPECT_EQ(listed.value[1].dump(),
            R"({"id":"custom","display_name":"custom","active":false,"model":"","base_url":null,"voice":"",)"
            R"("audio_format":"","api_key_configured":false,"is_preset":false,"api_key_optional":false,)"
            R"("default_base_url":null,"default_model":"","default_voice":"","default_audio_format":"wav"})");
  EXPECT_EQ(listed.value[2]["voice"], "mimo_default");
  EXPECT_EQ(listed.value[2]["base_url"], std::string(p.default_base_url));
  EXPECT_EQ(listed.value[2]["audio_format"], "MP3");

  // Rows Zed, custom, xiaomi: the second key read of this listing fails, and the third row is not read.
  const std::size_t reads = h.store->calls().size();
  // The failing call is numbered from the store's first recorded call, not from this listing. The
  // reads made by the two earlier listings are therefore added in, and reads + 2 is the second
  // row's key.
  h.store->fail_call("get", reads + 2, "locked");
  auto failed = h.call("list_speech_provider_profiles");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.dump(),
            R"({"code":"SECRET_STORE_FAILED","message_key":"errors.secretStore","message":"locked","retryable":true})");
  EXPECT_EQ(h.store->calls().size(), reads + 2);
}

TEST(SpeechProfiles, ValidationAndEnableRule) {
  SettingsHarness h;
  // Keys put directly by the test do not show up in calls(), so the empty list below proves that
  // the blank voice was refused before the service touched the key store.
  h.store->put(skey("xiaomi"), "sk");
  expect_invalid(h.call("update_speech_provider_profile", speech_update("xiaomi", false, "m", "   ", "wav", kUnchangedKey)),
                 "语音服务商名称、模型和音色不能为空");
  EXPECT_TRUE(h.store->calls().empty());
  // The rule looks at the key as it would be after the update. "sk" is stored now, but the same
  // update clears it, so a remote address may not be enabled; the refusal must also leave the key
  // in place.
  expect_invalid(h.call("update_speech_provider_profile",
                        speech_update("xiaomi", true, "m", "v", "wav", kClearKey, "\"https://tts.remote.test/v1\"")),
                 "启用远程语音服务商前必须配置 API Key");
  EXPECT_EQ(h.key(skey("xiaomi")), "sk");
  // With the key unchanged, the stored value decides, and three blanks count as none. base_url is
  // null here, which is still treated as a remote address.
  h.store->put(skey("xiaomi"), "   ");
  expect_invalid(h.call("update_speech_provider_profile", speech_update("xiaomi", true, "m", "v", "wav", kUnchangedKey)),
                 "启用远程语音服务商前必须配置 API Key");

  // A localhost address lifts the key requirement, so the clear that was refused above goes
  // through together with enabling. The format " WAV " is trimmed and lower-cased to "wav" before
  // it is stored.
  auto local = h.call("update_speech_provider_profile",
                      speech_update("xiaomi", true, "m", "v", " WAV ", kClearKey, "\"http://localhost:9000/v1\""));
  ASSERT_TRUE(local.ok) << local.value.dump();
  EXPECT_EQ(h.key(skey("xiaomi")), std::nullopt);
  EXPECT_EQ(h.text("SELECT enabled || '|' || audio_format || '|' || base_url AS v FROM speech_provider_configs "
                   "WHERE provider_name = 'xiaomi'"),
            "1|wav|http://localhost:9000/v1");
  EXPECT_EQ(h.shell.events_named("speech-provider-config-changed").size(), 1u);

  // The key is gone and base_url is null again, yet this save passes because the key rule applies
  // to active profiles. The empty format is stored as it is, not replaced by "wav".
  ASSERT_TRUE(h.call("update_speech_provider_profile", speech_update("xiaomi", false, "m", "v", "", kUnchangedKey)).ok);
  EXPECT_EQ(h.text("SELECT enabled || '|' || audio_format AS v FROM speech_provider_configs WHERE provider_name = 'xiaomi'"),
            "0|");
  // The refused updates raised no event, so the count is one for each of the two stored changes.
  EXPECT_EQ(h.shell.events_named("speech-provider-config-changed").size(), 2u);
}

TEST(SpeechProfiles, NewEnabledProfileDisablesThePreset) {
  SettingsHarness h;
  h.store->put(skey("xiaomi"), "sk");
  ASSERT_TRUE(h.call("update_speech_provider_profile", speech_update("xiaomi", true, "m", "v", "wav", kUnchangedKey)).ok);
  // Id, model, voice and key all arrive with outer blanks. The id has to be trimmed before it
  // names the row and the key entry, otherwise the key would be filed under " aaa " and the lookup
  // for "aaa" would miss it.
  auto a = h.call("update_speech_provider_profile",
                  speech_update(" aaa ", true, " tts-1 ", " alloy ", "Ogg", replace_key(" sk-a "), "\"https://a.test\""));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(h.key(skey("aaa")), "sk-a");
  // At most one speech profile is enabled, so storing "aaa" as active also switches off "xiaomi",
  // which was enabled by the call before.
  EXPECT_EQ(h.text("SELECT group_concat(provider_name) AS v FROM speech_provider_configs WHERE enabled = 1"), "aaa");
  auto listed = h.call("list_speech_provider_profiles");
  EXPECT_EQ(listed.value[0]["id"], "aaa");
  EXPECT_EQ(listed.value[0]["voice"], "alloy");
  EXPECT_EQ(listed.value[0]["audio_format"], "ogg");
  EXPECT_EQ(listed.value[0]["api_key_configured"], true);
}

TEST(SpeechProfiles, FailedRowWriteRestoresTheKey) {
  SettingsHarness h;
  h.store->put(skey("xiaomi"), "old");
  // The trigger aborts the row update, so the key replacement requested in the same call has to be
  // undone. A key and a row from different updates would otherwise be left side by side.
  h.exec("CREATE TRIGGER no_update BEFORE UPDATE ON speech_provider_configs BEGIN SELECT RAISE(ABORT, 'nope'); END");
  auto a = h.call("update_speech_provider_profile", speech_update("xiaomi", true, "m", "v", "wav", replace_key("new")));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "DB_OPERATION_FAILED");
  EXPECT_EQ(h.key(skey("xiaomi")), "old");
  auto listed = h.call("list_speech_provider_profiles");
  // The view agrees with the stored state: the row is still inactive and a key is still present.
  EXPECT_EQ(listed.value[0]["active"], false);
  EXPECT_EQ(listed.value[0]["api_key_configured"], true);
  EXPECT_TRUE(h.shell.events_named("speech-provider-config-changed").empty());
}


TEST(SpeechProfiles, FailedUpsertKeepsTheOtherRowEnabledAndDropsTheNewKey) {
  SettingsHarness h;
  h.store->put(skey("xiaomi"), "sk");
  // "xiaomi" is enabled first so that enabling "bbb" has another row to switch off. The insert
  // trigger is added afterwards and makes the write of the new row fail.
  ASSERT_TRUE(h.call("update_speech_provider_profile", speech_update("xiaomi", true, "m", "v", "wav", kUnchangedKey)).ok);
  h.exec("CREATE TRIGGER no_insert BEFORE INSERT ON speech_provider_configs BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto a = h.call("update_speech_provider_profile", speech_update("bbb", true, "m", "v", "wav", replace_key("k-b")));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "DB_OPERATION_FAILED");
  // The disabling of "xiaomi" was part of the rolled-back transaction.
  EXPECT_EQ(h.text("SELECT group_concat(provider_name) AS v FROM speech_provider_configs WHERE enabled = 1"), "xiaomi");
  // "bbb" had no key before the call, so undoing the change means removing the entry, not writing
  // an older value back.
  EXPECT_EQ(h.key(skey("bbb")), std::nullopt);
  // The one event comes from the successful save of "xiaomi"; the failed call adds none.
  EXPECT_EQ(h.shell.events_named("speech-provider-config-changed").size(), 1u);
}

TEST(SpeechProfiles, SharesTheProfileLockWithTranslationChanges) {
  SettingsHarness h;
  // Holding the service's own lock plays the part of another profile change in progress.
  auto held = h.service->profile_lock().acquire();
  auto pending = h.shell.call_async("update_speech_provider_profile",
                                    speech_update("xiaomi", false, "m", "v", "wav", replace_key("k1")));
  // While the lock is held the update cannot have read or written the key store.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(h.store->calls().empty());
  { auto release = std::move(held); }
  // The permit was moved into the inner scope and released at its closing brace, which lets the
  // pending update run to its end.
  auto answer = test::get_within(pending);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(h.key(skey("xiaomi")), "k1");
}

TEST(SpeechProfiles, EventFailureAfterAStoredUpdate) {
  SettingsHarness h;
  // The event is sent after the row is stored, so a failing emit turns the answer into an error
  // without undoing the save. A caller must not read EVENT_EMIT_FAILED as "nothing changed": the
  // model is already "m2", trimmed from " m2 ".
  h.shell.fail("emit", "no windows");
  auto a = h.call("update_speech_provider_profile", speech_update("xiaomi", false, " m2 ", "v", "wav", kUnchangedKey));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "EVENT_EMIT_FAILED");
  EXPECT_EQ(h.text("SELECT model AS v FROM speech_provider_configs WHERE provider_name = 'xiaomi'"), "m2");
}

TEST(SpeechProfiles, UnreadableUpdateIsRefusedByArgumentReading) {
  SettingsHarness h;
  auto a = h.call("update_speech_provider_profile",
                  R"({"update":{"id":"x","active":false,"model":"m","audio_format":"wav","secret_change":{"action":"clear"}}})");
  ASSERT_FALSE(a.ok);
  // The refusal comes from reading the arguments, so the answer is a plain string instead of an
  // object with a code. base_url is absent as well, but the message names voice.
  EXPECT_EQ(a.value, "invalid args `update` for command `update_speech_provider_profile`: missing field `voice`");
  EXPECT_TRUE(h.store->calls().empty());
}
