/*
 * Checks how a speech profile and a text become one HTTP exchange with an OpenAI-style chat
 * endpoint. The pure steps come first: building the body, choosing the endpoint and finding the
 * audio in a reply. The rest runs synthesize_openai_speech against a local fake server. Each call
 * returns a debug record holding the payload, status, parsed reply, audio and error, so failures
 * are read from its fields; a status of 0 means that no response was received.
 */
#include "services/speech/openai_speech.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "services/http/http_client.hpp"
#include "support/fake_provider_server.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

constexpr const char* kXiaomiEndpoint = "https://api.xiaomimimo.com/v1/chat/completions";
constexpr const char* kOpenAiEndpoint = "https://api.openai.com/v1/chat/completions";

// The base URL has the server's address, and its path is completed to /v1/chat/completions when
// the request is made.
SpeechProviderConfig custom_at(const FakeProviderServer& server, std::string key = "sk-test") {
  return SpeechProviderConfig{"custom", std::move(key), "tts-1", "alloy", "mp3", server.base_url()};
}

// pointer_parent selects "message" or "delta", the two places where audio is looked for. data is
// JSON and not a string so that a test can send a number there.
std::string audio_reply(const std::string& pointer_parent, const json& data) {
  json choice = json::object();
  choice[pointer_parent] = json{{"audio", json{{"data", data}}}};
  return dump_json(json{{"choices", json::array({choice})}});
}

class SpeechRequestTest : public ::testing::Test {
 protected:
  // A proxy from the environment could otherwise stand between the client and the local server and
  // change the outcomes.
  void SetUp() override { clear_proxy_environment(); }
  FakeProviderServer server;
};

}  // namespace

TEST(SpeechRequestBody, DefaultsAndEndpointByProvider) {
  struct Case {
    SpeechProviderConfig config;
    const char* body;
    const char* endpoint;
  } cases[] = {
      // The preset fills every blank, and its own endpoint applies without a base URL.
      {{"xiaomi", "", " ", "", "\t", std::nullopt},
       R"({"audio":{"format":"wav","voice":"mimo_default"},"messages":[{"content":"你好","role":"assistant"}],"model":"mimo-v2-tts","stream":false})",
       kXiaomiEndpoint},
      // A present but blank base URL means the default endpoint, even for the preset.
      {{"xiaomi", "", "", "", "", "  "},
       R"({"audio":{"format":"wav","voice":"mimo_default"},"messages":[{"content":"你好","role":"assistant"}],"model":"mimo-v2-tts","stream":false})",
       kOpenAiEndpoint},
      // Another id: no model default, the fallback voice and format, the default endpoint.
      {{"custom", "", "", "", "", std::nullopt},
       R"({"audio":{"format":"wav","voice":"mimo_default"},"messages":[{"content":"你好","role":"assistant"}],"model":"","stream":false})",
       kOpenAiEndpoint},
      // The preset is matched exactly: a padded or capitalised id is a custom profile.
      {{" xiaomi", "", "", "", "", std::nullopt},
       R"({"audio":{"format":"wav","voice":"mimo_default"},"messages":[{"content":"你好","role":"assistant"}],"model":"","stream":false})",
       kOpenAiEndpoint},
      // Values are trimmed; the endpoint rule applies to the base URL.
      {{"xiaomi", "k", " m ", " v ", " MP3 ", "https://tts.test/v1/"},
       R"({"audio":{"format":"MP3","voice":"v"},"messages":[{"content":"你好","role":"assistant"}],"model":"m","stream":false})",
       "https://tts.test/v1/chat/completions"},
      {{"custom", "", "m", "v", "wav", "https://tts.test/a/b/"},
       R"({"audio":{"format":"wav","voice":"v"},"messages":[{"content":"你好","role":"assistant"}],"model":"m","stream":false})",
       "https://tts.test/a/b"},
      {{"custom", "", "m", "v", "wav", "tts.test/v2"},
       R"({"audio":{"format":"wav","voice":"v"},"messages":[{"content":"你好","role":"assistant"}],"model":"m","stream":false})",
       "tts.test/v2"},
  };
  for (const auto& c : cases) {
    // The JSON object dumps its keys in sorted order, so the whole body can be compared as text.
    EXPECT_EQ(dump_json(speech_request_body(c.config, "你好")), c.body) << c.config.provider;
    EXPECT_EQ(speech_endpoint(c.config), c.endpoint) << c.config.provider;
  }
}

// Trimming the text is the job of SpeechService::start. A direct caller gets the blanks and the
// newline sent as they are.
TEST(SpeechRequestBody, TextIsSentAsGiven) {
  SpeechProviderConfig config{"custom", "", "m", "v", "wav", std::nullopt};
  EXPECT_EQ(speech_request_body(config, "  a\n")["messages"][0]["content"], "  a\n");
}

// The message is tried before the delta, and a value counts only if it is a string. An empty
// string is still a find and returns "", not nullopt. The row with "choices" as an object works
// because a path step "0" can name an object key as well as an array index. Replies of another
// shape, such as a bare array or text, must give nullopt without throwing.
TEST(ExtractAudio, Pointers) {
  struct Case {
    const char* body;
    std::optional<std::string> audio;
  } cases[] = {
      {R"({"choices":[{"message":{"audio":{"data":"QUJD"}}}]})", "QUJD"},
      {R"({"choices":[{"delta":{"audio":{"data":"REVG"}}}]})", "REVG"},
      {R"({"choices":[{"message":{"audio":{"data":"M"}},"delta":{"audio":{"data":"D"}}}]})", "M"},
      // A message value that is not a string falls through to the delta.
      {R"({"choices":[{"message":{"audio":{"data":7}},"delta":{"audio":{"data":"D"}}}]})", "D"},
      {R"({"choices":[{"message":{"audio":{"data":""}}}]})", ""},
      {R"({"choices":[{"message":{"audio":{"data":12345}}}]})", std::nullopt},
      {R"({"choices":[{"message":{"audio":{"data":null}}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":"hi"}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{"0":{"message":{"audio":{"data":"K"}}}}})", "K"},
      {R"({"choices":"x"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_audio_base64(json::parse(c.body)), c.audio) << c.body;
}

TEST_F(SpeechRequestTest, SuccessSendsOneMessageWithBothKeyHeaders) {
  server.set_default(ScriptedResponse::json(200, audio_reply("message", "UklGRg==")));
  // The padding around the key is removed before it goes into the headers. Both headers carry the
  // same key.
  auto debug = synthesize_openai_speech(custom_at(server, "  sk-test \t"), "读这句");

  EXPECT_TRUE(debug.success);
  EXPECT_EQ(debug.status, 200);
  EXPECT_EQ(debug.audio, "UklGRg==");
  EXPECT_EQ(debug.error, std::nullopt);
  ASSERT_TRUE(debug.response_json);
  EXPECT_EQ(dump_json(*debug.response_json), audio_reply("message", "UklGRg=="));

  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path(), "/v1/chat/completions");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(r.header("api-key"), "sk-test");
  EXPECT_EQ(r.body,
            R"({"audio":{"format":"mp3","voice":"alloy"},"messages":[{"content":"读这句","role":"assistant"}],"model":"tts-1","stream":false})");
  // The recorded payload must equal the bytes sent, as it serves to show what was asked for. The
  // key travels in the headers and so does not appear in it.
  EXPECT_EQ(dump_json(debug.request_payload), r.body);
}

TEST_F(SpeechRequestTest, BlankKeySendsNoKeyHeaders) {
  server.set_default(ScriptedResponse::json(200, audio_reply("message", "QQ==")));
  // Blank follows the wider rule again: the ideographic space U+3000 counts as no key. Sending it
  // would produce a "Bearer" header without a usable key.
  for (const char* key : {"", "   ", "\u3000"}) {
    auto debug = synthesize_openai_speech(custom_at(server, key), "x");
    EXPECT_TRUE(debug.success);
  }
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header_count("Authorization"), 0u);
    EXPECT_EQ(r.header_count("api-key"), 0u);
  }
}

// For an error status the error is the body text as received, and a JSON body is parsed into
// response_json as well. A 2xx status is not enough for success: the body must be JSON and hold a
// string at the audio path. The 201 row with empty audio does succeed, since the string is there,
// and audio is then "" and not nullopt.
TEST_F(SpeechRequestTest, OutcomesByAnswer) {
  struct Case {
    const char* name;
    ScriptedResponse reply;
    bool success;
    std::uint16_t status;
    std::optional<std::string> audio;
    std::optional<std::string> error;
    std::optional<std::string> response_json;
  } cases[] = {
      {"401 JSON", ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"), false, 401, std::nullopt,
       R"({"error":{"message":"bad key"}})", R"({"error":{"message":"bad key"}})"},
      {"500 text", ScriptedResponse::text(500, "upstream down"), false, 500, std::nullopt, "upstream down",
       std::nullopt},
      {"200 HTML", ScriptedResponse::text(200, "<html>ok</html>", "text/html"), false, 200, std::nullopt,
       "响应不是有效 JSON，无法提取音频", std::nullopt},
      {"200 empty", ScriptedResponse::text(200, ""), false, 200, std::nullopt, "响应不是有效 JSON，无法提取音频",
       std::nullopt},
      {"delta only", ScriptedResponse::json(200, audio_reply("delta", "REVMVEE=")), true, 200, "REVMVEE=",
       std::nullopt, audio_reply("delta", "REVMVEE=")},
      {"no audio", ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}]})"), false, 200,
       std::nullopt, "响应中未找到音频数据（choices[0].message.audio.data）",
       R"({"choices":[{"message":{"content":"hi"}}]})"},
      {"numeric audio", ScriptedResponse::json(200, audio_reply("message", 42)), false, 200, std::nullopt,
       "响应中未找到音频数据（choices[0].message.audio.data）", audio_reply("message", 42)},
      {"empty audio", ScriptedResponse::json(201, audio_reply("message", "")), true, 201, "", std::nullopt,
       audio_reply("message", "")},
  };
  for (auto& c : cases) {
    // One reply is queued per case and used up by the request that follows, so the cases do not
    // affect each other.
    server.enqueue(c.reply);
    auto debug = synthesize_openai_speech(custom_at(server), "x");
    EXPECT_EQ(debug.success, c.success) << c.name;
    EXPECT_EQ(debug.status, c.status) << c.name;
    EXPECT_EQ(debug.audio, c.audio) << c.name;
    EXPECT_EQ(debug.error, c.error) << c.name;
    // The parsed reply is turned into optional text so that "no JSON" and a given document can be
    // compared in one expectation.
    EXPECT_EQ(debug.response_json ? std::optional<std::string>(dump_json(*debug.response_json)) : std::nullopt,
              c.response_json)
        << c.name;
    EXPECT_EQ(debug.request_payload["model"], "tts-1") << c.name;
  }
}

TEST_F(SpeechRequestTest, ErrorBodyIsDecodedByCharsetAndByteOrderMark) {
  // "错误" in GBK, declared by the Content-Type.
  server.enqueue(ScriptedResponse::text(500, "\xB4\xED\xCE\xF3", "text/plain; charset=GBK"));
  // These bytes are not valid UTF-8, so the expected text can only come out if the declared
  // charset is applied.
  EXPECT_EQ(synthesize_openai_speech(custom_at(server), "x").error, "错误");

  // A UTF-8 byte-order mark wins over a declared charset.
  server.enqueue(ScriptedResponse::text(502, "\xEF\xBB\xBF" "错误", "text/plain; charset=gbk"));
  // The mark chooses the decoding and is then dropped; it is not part of the error text.
  EXPECT_EQ(synthesize_openai_speech(custom_at(server), "x").error, "错误");

  // Malformed UTF-8 becomes U+FFFD.
  server.enqueue(ScriptedResponse::text(400, "a\xFF" "b"));
  // The literals are split before "b" because it is a hex digit and would otherwise be read as
  // part of the \x escape. Just the bad byte is replaced; its neighbours survive.
  EXPECT_EQ(synthesize_openai_speech(custom_at(server), "x").error, "a\xEF\xBF\xBD" "b");
}

// This test has no fixture, so it clears the proxy settings itself; a proxy might otherwise answer
// for the dead address.
TEST(SpeechRequestFailures, UnreachableHostKeepsThePayload) {
  clear_proxy_environment();
  std::string base;
  {
    // The server lives in this block only to supply an address. Once it is destroyed nothing
    // listens there, and base, declared outside, keeps the URL.
    FakeProviderServer gone;
    base = gone.base_url();
  }
  auto debug = synthesize_openai_speech({"custom", "k", "m", "v", "wav", base}, "x");
  EXPECT_FALSE(debug.success);
  EXPECT_EQ(debug.status, 0);
  EXPECT_EQ(debug.response_json, std::nullopt);
  EXPECT_EQ(debug.audio, std::nullopt);
  ASSERT_TRUE(debug.error);
  // The wording depends on the system and the HTTP library, so the test asks just for some text.
  EXPECT_FALSE(debug.error->empty());
  EXPECT_EQ(debug.request_payload["model"], "m");
}

// Trimming removes blanks at the ends only, so the line break inside the key remains. Sent as it
// is, it would start a second header line; the call must fail with no request reaching the server.
TEST_F(SpeechRequestTest, KeyThatIsNoHeaderValueIsRefusedBeforeSending) {
  auto debug = synthesize_openai_speech(custom_at(server, "sk\nInjected: 1"), "x");
  EXPECT_FALSE(debug.success);
  EXPECT_EQ(debug.status, 0);
  EXPECT_EQ(debug.error, std::string(http::kInvalidHeaderText));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SpeechRequestTest, ClientTimeoutWhileWaitingForTheHead) {
  ScriptedResponse silent = ScriptedResponse::json(200, audio_reply("message", "QQ=="));
  silent.hold_head = true;
  server.set_default(silent);
  // The limit of 200 ms runs out while the server holds the head, so no status is known and it
  // stays 0.
  auto debug = synthesize_openai_speech(custom_at(server), "x", {}, std::chrono::milliseconds(200));
  server.release_head();
  EXPECT_FALSE(debug.success);
  EXPECT_EQ(debug.status, 0);
  ASSERT_TRUE(debug.error);
  // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with it. What
  // follows the prefix is left open.
  EXPECT_EQ(debug.error->rfind("操作超时", 0), 0u) << *debug.error;
}

TEST_F(SpeechRequestTest, BadTimeoutMeansTheClientIsNotBuilt) {
  // A negative limit is refused while the client is being set up, before any request. The elapsed
  // time is therefore exactly 0, yet the payload is already filled in, which shows that the body
  // is built first.
  auto debug = synthesize_openai_speech(custom_at(server), "x", {}, std::chrono::milliseconds(-1));
  EXPECT_FALSE(debug.success);
  EXPECT_EQ(debug.elapsed_ms, 0u);
  EXPECT_EQ(debug.error, "构建 HTTP 客户端失败: 无效的超时设置");
  EXPECT_EQ(debug.request_payload["stream"], false);
  EXPECT_EQ(server.request_count(), 0u);
}
