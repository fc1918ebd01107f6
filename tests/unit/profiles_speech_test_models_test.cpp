// Speech profile test and model list against a provider played on 127.0.0.1: one real speech request with
// the fixed sentence mapped into the test reply, the key hidden, and the speech model list.
#include <gtest/gtest.h>

#include "support/fake_provider_server.hpp"
#include "support/invalid_config.hpp"
#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

// A minimal successful reply: the audio text sits at choices[0].message.audio.data, the path the
// test looks up to decide on success.
constexpr const char* kAudioReply = R"({"choices":[{"message":{"audio":{"data":"UklGRg=="}}}],"id":"r1"})";

// Joins the settings service to a local provider by storing rows that point at the server's
// address. The server gets its port at run time, so the rows can only be written once it exists,
// in the constructor body.
struct Fixture {
  SettingsHarness h;
  FakeProviderServer server;
  Fixture() {
    // A proxy named in the environment could otherwise take the requests meant for 127.0.0.1.
    clear_proxy_environment();
    // The rows cover the separate paths: "local" is complete, "blank" relies on request defaults,
    // "remote" uses HTTPS, "plain" is remote over HTTP and "nourl" has no address. All are
    // disabled, which does not stop a test or a model list. The api_key column stays empty because
    // the tests put keys in the key store.
    h.exec("INSERT INTO speech_provider_configs (provider_name, enabled, api_key, model, base_url, voice, audio_format) "
           "VALUES ('local', 0, '', 'tts-1', '" + server.url("/v1") + "', 'alloy', 'mp3'), "
           "('blank', 0, '', ' ', '" + server.base_url() + "', '', ''), "
           "('remote', 0, '', 'm', 'https://tts.remote.test/v1', 'v', 'wav'), "
           "('plain', 0, '', 'm', 'http://tts.remote.test/v1', 'v', 'wav'), "
           "('nourl', 0, '', 'm', NULL, 'v', 'wav')");
  }
  // Points the preset at the fake server, with a blank stored model.
  void local_preset() {
    // Voice and format are blanked along with the model, so whatever the request carries for them
    // must come from the preset's defaults.
    h.exec("UPDATE speech_provider_configs SET model = '', voice = '', audio_format = '', base_url = '" +
           server.base_url() + "' WHERE provider_name = 'xiaomi'");
  }
  // Requests are indexed in order of arrival. at() throws when too few arrived, so a request that
  // was not sent ends the test with an error instead of reading past the end.
  json sent(std::size_t i = 0) const { return json::parse(server.requests().at(i).body); }
};

}  // namespace

TEST(SpeechProfileTest, SendsTheFixedSentenceAndRepliesWithoutTheAudioField) {
  Fixture f;
  f.server.set_default(ScriptedResponse::json(200, kAudioReply));
  // The id is trimmed for the lookup, and the reply reports "local", the stored form.
  auto a = f.h.call("test_speech_provider_profile", R"({"request":{"id":"  local "}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The time differs from run to run, so it is taken from the reply and spliced into the expected
  // text; everything else can then be compared exactly.
  const auto ms = a.value["response_time_ms"].get<std::uint64_t>();
  EXPECT_EQ(a.value.dump(),
            R"({"success":true,"status_code":200,"response_time_ms":)" + std::to_string(ms) +
                R"(,"raw_response":{"choices":[{"message":{"audio":{"data":"UklGRg=="}}}],"id":"r1"},)"
                R"("request_payload":{"audio":{"format":"mp3","voice":"alloy"},"messages":[{"content":"你好，这是一条语音合成连通性测试。","role":"assistant"}],"model":"tts-1","stream":false},)"
                R"("error":null,"provider":"local","model":"tts-1"})");
  ASSERT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(f.server.requests()[0].path(), "/v1/chat/completions");
  // No key is stored for "local", and in that case the header is left out, not sent with an empty
  // value.
  EXPECT_EQ(f.server.requests()[0].header_count("Authorization"), 0u);

  expect_invalid(f.h.call("test_speech_provider_profile", R"({"request":{"id":"ghost"}})"), "语音服务商不存在");
  expect_invalid(f.h.call("list_speech_provider_models", R"({"request":{"id":"ghost"}})"), "语音服务商不存在");
  expect_invalid(f.h.call("test_speech_provider_profile", R"({"request":{"id":" "}})"), "语音服务商不存在");
  // The count is still one, so the unknown and blank ids were refused before anything was sent.
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(SpeechProfileTest, PresetWithoutKeyIsTestedWithoutKeyHeadersAndReportsTheRejection) {
  Fixture f;
  // Without this the preset would use its own remote address, and the test would leave the
  // machine.
  f.local_preset();
  f.server.set_default(ScriptedResponse::json(401, R"({"error":"missing key"})"));
  auto a = f.h.call("test_speech_provider_profile", R"({"request":{"id":"xiaomi"}})");
  // A rejection by the provider is a result of the test, not a failure of the command. The call is
  // therefore ok, with success false and the response body as the error.
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["success"], false);
  EXPECT_EQ(a.value["status_code"], 401);
  EXPECT_EQ(a.value["error"], R"({"error":"missing key"})");
  EXPECT_EQ(a.value["raw_response"].dump(), R"({"error":"missing key"})");
  // The reply keeps the stored (blank) model; the request itself asked for the preset's.
  EXPECT_EQ(a.value["model"], "");
  EXPECT_EQ(a.value["request_payload"]["model"], "mimo-v2-tts");
  EXPECT_EQ(a.value["request_payload"]["audio"].dump(), R"({"format":"wav","voice":"mimo_default"})");
  const auto r = f.server.requests().at(0);
  EXPECT_EQ(r.header_count("Authorization"), 0u);
  EXPECT_EQ(r.header_count("api-key"), 0u);
}

TEST(SpeechProfileTest, RequestModelOverridesOnlyWhenNotBlank) {
  Fixture f;
  f.server.set_default(ScriptedResponse::json(200, kAudioReply));
  // The values are JSON literals spliced into the request, so null, an empty string and a string
  // of blanks are each tried as the model.
  for (const char* model : {"null", "\"\"", "\"   \""}) {
    auto a = f.h.call("test_speech_provider_profile", std::string(R"({"request":{"id":"local","model":)") + model + "}}");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["model"], "tts-1");
  }
  auto b = f.h.call("test_speech_provider_profile", R"({"request":{"id":"local","model":"  tts-2 "}})");
  ASSERT_TRUE(b.ok) << b.value.dump();
  // The reply echoes the override exactly as it was given, while the request to the provider
  // carries it trimmed.
  EXPECT_EQ(b.value["model"], "  tts-2 ");
  EXPECT_EQ(b.value["request_payload"]["model"], "tts-2");
  // Requests 0 to 2 come from the loop and number 3 from the override.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.sent(i)["model"], "tts-1");
  EXPECT_EQ(f.sent(3)["model"], "tts-2");
}

TEST(SpeechProfileTest, CustomBlanksFallBackToTheRequestDefaults) {
  Fixture f;
  f.server.set_default(ScriptedResponse::json(200, kAudioReply));
  auto a = f.h.call("test_speech_provider_profile", R"({"request":{"id":"blank"}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["success"], true);
  // The reply shows the stored model " ", but the request sends it trimmed to "". A custom profile
  // has no default model to fall back on, whereas voice and format do get defaults.
  EXPECT_EQ(a.value["model"], " ");
  EXPECT_EQ(f.sent().dump(),
            R"({"audio":{"format":"wav","voice":"mimo_default"},"messages":[{"content":"你好，这是一条语音合成连通性测试。","role":"assistant"}],"model":"","stream":false})");
}

TEST(SpeechProfileTest, WireOutcomesAreReplies) {
  Fixture f;
  // raw is the expected dump of raw_response, so "null" stands for a body that was not JSON. Both
  // 200 replies still fail: one is HTML, and the other has the number 5 where the audio text
  // should be. For the 500 the body itself, "boom", becomes the error.
  struct Case {
    ScriptedResponse reply;
    const char* error;
    const char* raw;
  } cases[] = {
      {ScriptedResponse::text(200, "<html>ok</html>", "text/html"), "响应不是有效 JSON，无法提取音频", "null"},
      {ScriptedResponse::json(200, R"({"choices":[{"message":{"audio":{"data":5}}}]})"),
       "响应中未找到音频数据（choices[0].message.audio.data）", R"({"choices":[{"message":{"audio":{"data":5}}}]})"},
      {ScriptedResponse::text(500, "boom"), "boom", "null"},
  };
  for (auto& c : cases) {
    f.server.enqueue(c.reply);
    auto a = f.h.call("test_speech_provider_profile", R"({"request":{"id":"local"}})");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["success"], false) << c.error;
    EXPECT_EQ(a.value["error"], c.error);
    EXPECT_EQ(a.value["raw_response"].dump(), c.raw) << c.error;
    EXPECT_TRUE(a.value["request_payload"].is_object());
  }

  // Nobody listening: status 0, the client's text, the payload still shown.
  std::string gone_url;
  {
    // The server is started only to obtain an address and is destroyed at the end of the scope,
    // which leaves its port closed. The address has to be copied out before that.
    FakeProviderServer gone;
    gone_url = gone.base_url();
  }
  f.h.exec("UPDATE speech_provider_configs SET base_url = '" + gone_url + "' WHERE provider_name = 'local'");
  auto a = f.h.call("test_speech_provider_profile", R"({"request":{"id":"local"}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["status_code"], 0);
  EXPECT_TRUE(a.value["raw_response"].is_null());
  // Only the type is checked, because the wording of a connection error depends on the HTTP client
  // and the platform.
  EXPECT_TRUE(a.value["error"].is_string());
  EXPECT_EQ(a.value["request_payload"]["model"], "tts-1");
}

TEST(SpeechProfileTest, StoredKeyIsHiddenInTheReply) {
  Fixture f;
  // The stored key starts with a tab, but it is sent trimmed and the provider echoes the trimmed
  // form. Looking only for the stored form would find nothing and leave the key in the reply, so
  // the sent form has to be hidden too.
  f.h.store->put(skey("local"), "\tsk-speech-77");
  f.server.set_default(ScriptedResponse::json(403, R"({"error":{"message":"key sk-speech-77 revoked"}})"));
  auto a = f.h.call("test_speech_provider_profile", R"({"request":{"id":"local"}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  const auto r = f.server.requests().at(0);
  // The key goes out in both headers, so providers that read either one can be tested.
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-speech-77");
  EXPECT_EQ(r.header("api-key"), "sk-speech-77");
  EXPECT_EQ(a.value.dump().find("sk-speech-77"), std::string::npos) << a.value.dump();
  EXPECT_EQ(a.value["raw_response"]["error"]["message"], "key [REDACTED] revoked");
  EXPECT_EQ(a.value["error"], R"({"error":{"message":"key [REDACTED] revoked"}})");
}

TEST(SpeechProfileTest, CommandErrorsBeforeSending) {
  Fixture f;
  // Only the first key read fails. The later call for "plain" therefore gets past the key store
  // and is stopped by its address.
  f.h.store->fail_call("get", 1, "keyring locked");
  auto locked = f.h.call("test_speech_provider_profile", R"({"request":{"id":"local"}})");
  ASSERT_FALSE(locked.ok);
  EXPECT_EQ(locked.value.dump(), AppError::secret("keyring locked").to_json_text());
  expect_invalid(f.h.call("test_speech_provider_profile", R"({"request":{"id":"plain"}})"),
                 "远程 API 地址必须使用 HTTPS");
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(SpeechProfileModels, LocalWithoutKeyRemoteNeedsKey) {
  Fixture f;
  // The ids arrive as "tts-b", "tts-a", so the expected list shows that they are sorted.
  f.server.set_default(ScriptedResponse::json(200, R"({"data":[{"id":"tts-b"},{"id":"tts-a"}]})"));
  auto a = f.h.call("list_speech_provider_models", R"({"request":{"id":" local "}})");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"provider":"local","models":["tts-a","tts-b"]})");
  EXPECT_EQ(f.server.requests()[0].path(), "/v1/models");

  // The preset on its own remote endpoint: a key is needed, and a key of blanks is none.
  expect_invalid(f.h.call("list_speech_provider_models", R"({"request":{"id":"xiaomi"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");
  // An entry now exists, but it holds only blanks, and the answer must be the same as with no
  // entry.
  f.h.store->put(skey("xiaomi"), "  ");
  expect_invalid(f.h.call("list_speech_provider_models", R"({"request":{"id":"xiaomi"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");
  // The preset pointed at the local machine needs none.
  f.local_preset();
  auto local = f.h.call("list_speech_provider_models", R"({"request":{"id":"xiaomi"}})");
  ASSERT_TRUE(local.ok) << local.value.dump();
  EXPECT_EQ(local.value["provider"], "xiaomi");

  // A missing address counts as remote, so the key is asked for first. Once a key is stored, the
  // same call gets as far as reporting the missing address.
  expect_invalid(f.h.call("list_speech_provider_models", R"({"request":{"id":"nourl"}})"),
                 "获取远程模型列表前请先保存服务商 API Key");
  f.h.store->put(skey("nourl"), "k");
  expect_invalid(f.h.call("list_speech_provider_models", R"({"request":{"id":"nourl"}})"),
                 "获取模型列表前请先配置 API 地址");
  // "plain" has no key either, yet HTTPS is what gets reported, so that check comes before the key
  // rule.
  expect_invalid(f.h.call("list_speech_provider_models", R"({"request":{"id":"plain"}})"),
                 "远程 API 地址必须使用 HTTPS");
  // The two requests are the successful lists for "local" and for the preset at its local address.
  EXPECT_EQ(f.server.request_count(), 2u);
}
