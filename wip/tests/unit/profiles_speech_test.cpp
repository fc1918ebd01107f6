// Speech profiles: the view, the update with its enable rule and rollback, the test request and model list.
#include <gtest/gtest.h>

#include "support/fake_provider_server.hpp"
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

constexpr const char* kUnchanged = R"({"action":"unchanged"})";
constexpr const char* kClear = R"({"action":"clear"})";
// Unlike the two constants above, this carries a key, which is escaped here; the result is ready
// to be spliced in as secret_change.
std::string replace(std::string_view v) { return R"({"action":"replace","value":)" + ojson(std::string(v)).dump() + "}"; }

// The ASSERT here ends only this helper, not the calling test, so a test carries on after a
// refusal that did not come.
void expect_invalid(const CallAnswer& a, std::string_view message) {
  ASSERT_FALSE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["code"], "INVALID_PROVIDER_CONFIG") << a.value.dump();
  EXPECT_EQ(a.value["message"], std::string(message));
  EXPECT_EQ(a.value["retryable"], false);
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
  // Comparing the dumped text also fixes the order of the fields, so the insertions above must
  // follow the order of the reply.
  EXPECT_EQ(seeded.value[0].dump(), want.dump());

  // No WHERE is needed while the seeded row is the only one. Blank voice and base_url should fall
  // back to the preset's defaults, while ' MP3 ' is only trimmed on reading and keeps its case.
  h.exec("UPDATE speech_provider_configs SET voice = ' ', base_url = '  ', audio_format = ' MP3 '");
  h.exec("INSERT INTO speech_provider_configs (provider_name, enabled, api_key, model, base_url, voice, audio_format) "
         "VALUES ('custom', 0, '', ' ', NULL, '', ''), ('Zed', 0, '', 'm', NULL, 'v', 'wav')");
  // A key of spaces must count as no key, hence api_key_configured false for this row below.
  h.store->put(skey("custom"), "   ");
  auto listed = h.call("list_speech_provider_profiles");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 3u);
  // Names sort by byte value, so capital Z comes before c, although 'custom' was inserted first.
  EXPECT_EQ(listed.value[0]["id"], "Zed");  // database order, no preset first
  // A row without a preset has nothing to fall back on: its blank model and format come back as
  // empty strings and its NULL base_url as null. Only default_audio_format still offers "wav".
  EXPECT_EQ(listed.value[1].dump(),
            R"({"id":"custom","display_name":"custom","active":false,"model":"","base_url":null,"voice":"",)"
            R"("audio_format":"","api_key_configured":false,"is_preset":false,"api_key_optional":false,)"
            R"("default_base_url":null,"default_model":"","default_voice":"","default_audio_format":"wav"})");
  EXPECT_EQ(listed.value[2]["voice"], "mimo_default");
  EXPECT_EQ(listed.value[2]["base_url"], std::string(p.default_base_url));
  EXPECT_EQ(listed.value[2]["audio_format"], "MP3");

  // One unreadable key fails the whole list instead of showing that row as having no key.
  h.store->fail(ScriptedSecretStore::Op::Get, "locked", 1, skey("custom"));
  auto failed = h.call("list_speech_provider_profiles");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "SECRET_STORE_FAILED");
}

TEST(SpeechProfiles, ValidationAndEnableRule) {
  SettingsHarness h;
  h.store->put(skey("xiaomi"), "sk");
  // A blank voice is refused even for an inactive profile.
  expect_invalid(h.call("update_speech_provider_profile", speech_update("xiaomi", false, "m", "   ", "wav", kUnchanged)),
                 "语音服务商名称、模型和音色不能为空");
  // Validation comes before any use of the secret store; the put() that set up the test is not
  // counted in calls().
  EXPECT_TRUE(h.store->calls().empty());
  // The enable rule looks at the key as it would be after the change: "sk" is stored, but the
  // clear would remove it, so a remote profile may not be enabled.
  expect_invalid(h.call("update_speech_provider_profile",
                        speech_update("xiaomi", true, "m", "v", "wav", kClear, "\"https://tts.remote.test/v1\"")),
                 "启用远程语音服务商前必须配置 API Key");
  // A refused update must leave the key it was asked to clear.
  EXPECT_EQ(h.store->peek(skey("xiaomi")), "sk");
  h.store->put(skey("xiaomi"), "   ");
  expect_invalid(h.call("update_speech_provider_profile", speech_update("xiaomi", true, "m", "v", "wav", kUnchanged)),
                 "启用远程语音服务商前必须配置 API Key");

  // The same clear with active true passes here because the address is localhost, which needs no
  // key. The format " WAV " is trimmed and lowercased before it is stored.
  auto local = h.call("update_speech_provider_profile",
                      speech_update("xiaomi", true, "m", "v", " WAV ", kClear, "\"http://localhost:9000/v1\""));
  ASSERT_TRUE(local.ok) << local.value.dump();
  EXPECT_EQ(h.store->peek(skey("xiaomi")), std::nullopt);
  EXPECT_EQ(h.text("SELECT enabled || '|' || audio_format || '|' || base_url AS v FROM speech_provider_configs "
                   "WHERE provider_name = 'xiaomi'"),
            "1|wav|http://localhost:9000/v1");
  // One event in total: the three refused updates above sent none.
  EXPECT_EQ(h.shell.events_named("speech-provider-config-changed").size(), 1u);

  // An empty audio format is accepted and stored as it is, giving "0|" below. Disabling a profile
  // also sends a change event.
  ASSERT_TRUE(h.call("update_speech_provider_profile", speech_update("xiaomi", false, "m", "v", "", kUnchanged)).ok);
  EXPECT_EQ(h.text("SELECT enabled || '|' || audio_format AS v FROM speech_provider_configs WHERE provider_name = 'xiaomi'"),
            "0|");
  EXPECT_EQ(h.shell.events_named("speech-provider-config-changed").size(), 2u);
}

TEST(SpeechProfiles, NewEnabledProfileDisablesThePreset) {
  SettingsHarness h;
  h.store->put(skey("xiaomi"), "sk");
  // Enables the preset first, so that the next update has an active row to displace.
  ASSERT_TRUE(h.call("update_speech_provider_profile", speech_update("xiaomi", true, "m", "v", "wav", kUnchanged)).ok);
  // No row named aaa exists yet, so this update has to create one. The padded id, voice and key
  // are stored trimmed, and "Ogg" becomes "ogg".
  auto a = h.call("update_speech_provider_profile",
                  speech_update(" aaa ", true, " tts-1 ", " alloy ", "Ogg", replace(" sk-a "), "\"https://a.test\""));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(h.store->peek(skey("aaa")), "sk-a");
  // group_concat joins all enabled names, so a preset left on would show up here as a second name.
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
  // Makes any UPDATE of a row in this table fail, while reads still work for the checks below.
  h.exec("CREATE TRIGGER no_update BEFORE UPDATE ON speech_provider_configs BEGIN SELECT RAISE(ABORT, 'nope'); END");
  auto a = h.call("update_speech_provider_profile", speech_update("xiaomi", true, "m", "v", "wav", replace("new")));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "DB_OPERATION_FAILED");
  // The key lives outside the table, so undoing the SQL write alone would not bring "old" back
  // after a replace.
  EXPECT_EQ(h.store->peek(skey("xiaomi")), "old");
  auto listed = h.call("list_speech_provider_profiles");
  EXPECT_EQ(listed.value[0]["active"], false);
  EXPECT_EQ(listed.value[0]["api_key_configured"], true);
  EXPECT_TRUE(h.shell.events_named("speech-provider-config-changed").empty());
}

namespace {

// Points the seeded xiaomi row at a fake server. Proxy variables are cleared before any request so
// that calls reach that server directly. The model is pasted into the SQL unescaped, so it must
// not contain a single quote.
struct SpeechFixture {
  SettingsHarness h;
  FakeProviderServer server;
  SpeechFixture(std::string_view model = "mimo-v2-tts") {
    clear_proxy_environment();
    h.exec("UPDATE speech_provider_configs SET model = '" + std::string(model) + "', base_url = '" +
           server.url("/v1") + "' WHERE provider_name = 'xiaomi'");
  }
  // Only wraps the request in the envelope the commands expect; it sends nothing.
  std::string test(std::string_view request) {
    return R"({"request":)" + std::string(request) + "}";
  }
};

}  // namespace

TEST(SpeechProfileTest, NoKeyMeansNoAuthHeadersAndRejectionsAreReplies) {
  SpeechFixture f;
  f.server.set_default(ScriptedResponse::json(401, R"({"error":"unauthorized"})"));
  auto a = f.h.call("test_speech_provider_profile", f.test(R"({"id":"  xiaomi "})"));
  // A rejection by the provider is still a successful call: the 401 shows up as success false,
  // with the status and the body text in the reply.
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["success"], false);
  EXPECT_EQ(a.value["status_code"], 401);
  EXPECT_EQ(a.value["error"], R"({"error":"unauthorized"})");
  EXPECT_EQ(a.value["provider"], "xiaomi");
  // The 401 must not be retried.
  ASSERT_EQ(f.server.request_count(), 1u);
  const auto req = f.server.requests()[0];
  EXPECT_FALSE(req.header("Authorization"));
  EXPECT_FALSE(req.header("api-key"));
  const auto body = json::parse(req.body);
  EXPECT_EQ(body["messages"][0]["content"], "你好，这是一条语音合成连通性测试。");
  EXPECT_EQ(body["messages"][0]["role"], "assistant");

  auto missing = f.h.call("test_speech_provider_profile", f.test(R"({"id":"nobody"})"));
  EXPECT_EQ(missing.value["message"], "语音服务商不存在");
  auto missing_models = f.h.call("list_speech_provider_models", f.test(R"({"id":"nobody"})"));
  EXPECT_EQ(missing_models.value["message"], "语音服务商不存在");
}

TEST(SpeechProfileTest, ModelChoiceAndAudioDropped) {
  SpeechFixture f;
  f.server.set_default(
      ScriptedResponse::json(200, R"({"choices":[{"message":{"audio":{"data":"UklGRg=="}}}]})"));
  // A blank model in the request counts as not given, so the stored one is used.
  auto blank = f.h.call("test_speech_provider_profile", f.test(R"({"id":"xiaomi","model":"   "})"));
  ASSERT_TRUE(blank.ok) << blank.value.dump();
  EXPECT_EQ(blank.value["success"], true);
  EXPECT_EQ(blank.value["model"], "mimo-v2-tts");
  EXPECT_TRUE(blank.value["error"].is_null());
  auto spaced = f.h.call("test_speech_provider_profile", f.test(R"({"id":"xiaomi","model":"  tts-2  "})"));
  // The reply echoes the model as it was typed, while the payload sent to the provider has it
  // trimmed.
  EXPECT_EQ(spaced.value["model"], "  tts-2  ");
  EXPECT_EQ(spaced.value["request_payload"]["model"], "tts-2");
  // Index 1, because the blank-model call above was request 0.
  EXPECT_EQ(json::parse(f.server.requests()[1].body)["model"], "tts-2");
}

TEST(SpeechProfileTest, BlankStoredModelAndNonJsonAnswer) {
  // The stored model is blank too, so the payload falls back to the preset's default while the
  // reply still reports the two stored spaces.
  SpeechFixture f("  ");
  f.server.set_default(ScriptedResponse::text(200, "<html>hi</html>", "text/html"));
  auto a = f.h.call("test_speech_provider_profile", f.test(R"({"id":"xiaomi"})"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["model"], "  ");
  EXPECT_EQ(a.value["request_payload"]["model"], "mimo-v2-tts");
  // Status 200 is not enough: without a JSON body no audio can be extracted, so the test counts as
  // failed and raw_response stays null.
  EXPECT_EQ(a.value["success"], false);
  EXPECT_TRUE(a.value["raw_response"].is_null());
  EXPECT_EQ(a.value["error"], "响应不是有效 JSON，无法提取音频");
}

TEST(SpeechProfileTest, KeyHiddenInErrorAndRawResponse) {
  SpeechFixture f;
  f.h.store->put(skey("xiaomi"), "sk-speech");
  // The provider repeats the key in its answer, which would otherwise carry it back to the caller.
  f.server.set_default(ScriptedResponse::json(403, R"({"detail":"key sk-speech revoked"})"));
  auto a = f.h.call("test_speech_provider_profile", f.test(R"({"id":"xiaomi"})"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The real key goes out in the header; only the reply is masked, in both the parsed raw_response
  // and the error text.
  EXPECT_EQ(f.server.requests()[0].header("api-key"), "sk-speech");
  EXPECT_EQ(a.value["raw_response"]["detail"], "key [REDACTED] revoked");
  EXPECT_EQ(a.value["error"], R"({"detail":"key [REDACTED] revoked"})");
}

TEST(SpeechProfileModels, KeyRuleAndLocalList) {
  SettingsHarness h;
  // Refused while the row still has its seeded address; a key of spaces, tried next, is no better
  // than none.
  expect_invalid(h.call("list_speech_provider_models", R"({"request":{"id":"xiaomi"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");
  h.store->put(skey("xiaomi"), "  ");
  expect_invalid(h.call("list_speech_provider_models", R"({"request":{"id":"xiaomi"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");

  FakeProviderServer server;
  clear_proxy_environment();
  server.set_default(ScriptedResponse::json(200, R"({"data":[{"id":"tts-b"},{"id":"tts-a"}]})"));
  // The blank key is still stored, so the new address alone lets the next call through. It ends in
  // /chat/completions, which must be swapped for /models: /v1/chat/completions becomes /v1/models.
  h.exec("UPDATE speech_provider_configs SET base_url = '" + server.url("/v1/chat/completions") + "'");
  auto a = h.call("list_speech_provider_models", R"({"request":{"id":"xiaomi"}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The server lists tts-b first, so this also checks that the ids are sorted.
  EXPECT_EQ(a.value.dump(), R"({"provider":"xiaomi","models":["tts-a","tts-b"]})");
  EXPECT_EQ(server.requests()[0].path(), "/v1/models");
}
