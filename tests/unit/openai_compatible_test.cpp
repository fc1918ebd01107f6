/*
 * Exercises the OpenAI-style chat provider from its single rules up to whole streams. Table tests
 * feed the address, text extraction and event functions directly, and further cases compare
 * defaults and request bodies. The streaming cases run translate_stream against a scripted local
 * server, with a recording sender that shows which events got out before the end or the error.
 * Deltas are delivered as they arrive and stay delivered when a later frame fails, and Completed
 * comes only on success.
 */
#include "services/ai/openai_compatible.hpp"

#include <gtest/gtest.h>

#include "config/prompts.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"
#include "utils/error.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

const TranslationRequest kRequest{"你好", "zh-CN", "en"};

// The address already ends in /chat/completions, so the endpoint rule leaves it as it is and
// requests go to exactly this path.
OpenAiCompatibleProvider provider_for(const FakeProviderServer& server, std::string id = "custom",
                                      std::string key = "sk-test") {
  return OpenAiCompatibleProvider(ProviderConfig{std::move(id), std::move(key), "m1", server.url("/v1/chat/completions")});
}

// One complete SSE event, closed by its blank line. A line break inside `text` is escaped by the
// JSON dump, so "```\n" stays on a single data line.
std::string delta_frame(const std::string& text) {
  return "data: " + dump_json(json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}}) + "\n\n";
}

}  // namespace

// Blanks and trailing slashes go first, and an empty rest means the OpenAI address. A bare host
// gets /v1/chat/completions and a path of /v1 gets /chat/completions. Other paths, such as
// /api/paas/v4, are taken as the full endpoint, and text without a scheme only loses its slashes.
TEST(OpenAiEndpointRule, Table) {
  struct Case {
    const char* base;
    const char* endpoint;
  } cases[] = {
      {"", "https://api.openai.com/v1/chat/completions"},
      {"   ", "https://api.openai.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com///", "https://api.example.com/v1/chat/completions"},
      {"https://x.test/chat/completions//", "https://x.test/chat/completions"},
      {"https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/paas/v4"},
      {"https://x.test/a/b/", "https://x.test/a/b"},
      {"not a url/", "not a url"},
      {"host.test/v2/", "host.test/v2"},
      {" http://127.0.0.1:8080 ", "http://127.0.0.1:8080/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_chat_completions_url(c.base), c.endpoint) << c.base;
}

TEST(OpenAiProvider, ConstructionDefaults) {
  // With no base URL the provider id picks the preset address, and a blank model picks the
  // preset's model. The key is trimmed.
  OpenAiCompatibleProvider zhipu(ProviderConfig{"zhipu", " k ", "  ", std::nullopt});
  EXPECT_EQ(zhipu.provider_id(), "zhipu");
  EXPECT_EQ(zhipu.api_key(), "k");
  EXPECT_EQ(zhipu.model(), "GLM-4-Flash");
  EXPECT_EQ(zhipu.endpoint(), "https://open.bigmodel.cn/api/paas/v4/chat/completions");
  EXPECT_TRUE(zhipu.thinking_off());

  // A blank id falls back to openai together with its model and address.
  OpenAiCompatibleProvider blank(ProviderConfig{"  ", "", "", std::nullopt});
  EXPECT_EQ(blank.provider_id(), "openai");
  EXPECT_EQ(blank.model(), "gpt-4.1-mini");
  EXPECT_EQ(blank.endpoint(), "https://api.openai.com/v1/chat/completions");

  // A base URL that is present but blank leads to the OpenAI endpoint even for a preset.
  OpenAiCompatibleProvider present_blank(ProviderConfig{"deepseek", "k", "", std::string(" ")});
  EXPECT_EQ(present_blank.endpoint(), "https://api.openai.com/v1/chat/completions");

  // The switch depends on an exact match of the id: neither another letter case nor a leading
  // blank counts as zhipu.
  for (const char* id : {"Zhipu", " zhipu"})
    EXPECT_FALSE(OpenAiCompatibleProvider(ProviderConfig{id, "k", "", std::nullopt}).thinking_off()) << id;
}

TEST(OpenAiProvider, RequestBodyHasSortedKeysAndTheThinkingSwitch) {
  OpenAiCompatibleProvider zhipu(ProviderConfig{"zhipu", "k", "glm", std::nullopt});
  std::string body = dump_json(zhipu.translation_body(kRequest));
  // Keys are sorted at each level, so `thinking` comes last, after `stream`.
  std::string expected = "{\"messages\":[{\"content\":" + dump_json(json(SYSTEM_PROMPT)) +
                         ",\"role\":\"system\"},{\"content\":" +
                         dump_json(json(build_user_prompt("zh-CN", "en", "你好"))) +
                         ",\"role\":\"user\"}],\"model\":\"glm\",\"stream\":true,\"thinking\":{\"type\":\"disabled\"}}";
  EXPECT_EQ(body, expected);
  // The connection test asks for a plain reply and not a stream, with one fixed user message and
  // no system prompt. The thinking switch applies here too.
  EXPECT_EQ(dump_json(zhipu.test_body()),
            R"({"messages":[{"content":"Hello","role":"user"}],"model":"glm","stream":false,"thinking":{"type":"disabled"}})");
  OpenAiCompatibleProvider openai(ProviderConfig{"openai", "k", "g", std::nullopt});
  // For other providers the key is left out altogether, not sent with another value.
  EXPECT_FALSE(openai.translation_body(kRequest).contains("thinking"));
}

TEST(OpenAiProvider, CredentialsRule) {
  auto valid = [](const char* key, const char* base) {
    return OpenAiCompatibleProvider(ProviderConfig{"custom", key, "", std::string(base)}).credentials_are_valid();
  };
  EXPECT_TRUE(valid("k", "https://remote.test/v1"));
  EXPECT_TRUE(valid("", "http://127.0.0.1:1234/v1"));
  EXPECT_TRUE(valid("", "http://[::1]:1234/v1"));
  EXPECT_TRUE(valid("  ", "http://localhost/v1"));
  EXPECT_FALSE(valid("", "https://remote.test/v1"));
  EXPECT_FALSE(valid(" ", "http://127.0.0.2/v1"));
}

// A `content` key in the delta decides even when it is null, and `message` is used only when that
// key is absent. In the array case "a", "b" and "c" are joined, while {"text":1,"content":"x"}
// adds nothing because its `text` wins although it is no string, and the number 3 is skipped.
TEST(ExtractStreamChoiceText, Table) {
  // "" and nullopt differ: the first is a text that happens to be empty, the second means the
  // chunk holds no text.
  struct Case {
    const char* chunk;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"hi"}}]})", "hi"},
      {R"({"choices":[{"delta":{"content":""}}]})", ""},
      {R"({"choices":[{"delta":{"content":null},"message":{"content":"m"}}]})", std::nullopt},
      {R"({"choices":[{"delta":{"role":"assistant"},"message":{"content":"m"}}]})", "m"},
      {R"({"choices":[{"delta":{"content":["a",{"text":"b"},{"content":"c"},{"text":1,"content":"x"},3]}}]})", "abc"},
      {R"({"choices":[{"delta":{"content":[]}}]})", std::nullopt},
      {R"({"choices":[{"delta":{"content":{"text":"t"}}}]})", "t"},
      {R"({"choices":[{"delta":{"content":{"content":"c"}}}]})", "c"},
      {R"({"choices":[{"delta":{"content":5}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{}})", std::nullopt},
      {R"({"other":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_stream_choice_text(json::parse(c.chunk)), c.text) << c.chunk;
}

TEST(ConsumeOpenAiEvent, FramesTable) {
  // For a parse error only the kind is taken from `error`, hence its empty text. The presence of
  // an `error` key is enough to fail a frame: null, or an object without a message, gives the
  // general text.
  struct Case {
    std::string frame;
    std::optional<AIError> error;
    std::vector<StreamEvent> sent;
  } cases[] = {
      {"  [DONE]  ", std::nullopt, {}},
      {"not json", AIError::parse(""), {}},
      {R"({"error":null})", AIError::request("服务商返回错误"), {}},
      {R"({"error":{"message":"M"}})", AIError::request("M"), {}},
      {R"({"error":"plain"})", AIError::request("plain"), {}},
      {R"({"error":{"code":1}})", AIError::request("服务商返回错误"), {}},
      {R"({"choices":[{"delta":{"role":"assistant"}}]})", std::nullopt, {}},
      {R"({"choices":[{"delta":{"content":""}}]})", std::nullopt, {}},
      {R"({"choices":[{"delta":{"content":"p"}}]})", std::nullopt, {StreamEvent::delta("p")}},
  };
  for (auto& c : cases) {
    auto [sender, stream] = recording_sender();
    StreamAnswer acc;
    // Starting with "x" shows that a delta is appended and does not replace the answer so far, and
    // that a failing frame leaves it alone.
    ASSERT_TRUE(acc.append("x"));
    auto r = consume_openai_event(c.frame, acc, *sender);
    if (c.error) {
      ASSERT_FALSE(r) << c.frame;
      EXPECT_EQ(r.error().kind, c.error->kind) << c.frame;
      if (c.error->kind == AIError::Kind::Parse)
        EXPECT_EQ(r.error().text.rfind("无效 SSE 数据帧: ", 0), 0u);
      else
        EXPECT_EQ(r.error().text, c.error->text);
    } else {
      EXPECT_TRUE(r) << c.frame;
    }
    EXPECT_EQ(stream->snapshot(), c.sent) << c.frame;
    // The answer grows by exactly what was sent: "p" makes it "xp", and without an event it stays
    // "x".
    EXPECT_EQ(acc.text(), c.sent.empty() ? "x" : "x" + c.sent[0].text);
  }
}

TEST(OpenAiProvider, StreamsDeltasThenTheNormalisedAnswer) {
  FakeProviderServer server;
  // The code fence is spread over several frames, and one frame ends in CRLF. The deltas go out
  // with the fence in them; only the final text is cleaned, from "```\nHello\n```" to "Hello".
  server.set_default(ScriptedResponse::sse({": keep-alive\n\n", delta_frame("```\n"), delta_frame("Hel"),
                                            "data: {\"choices\":[{\"delta\":{\"content\":\"lo\\n```\"}}]}\r\n\r\n",
                                            "data: [DONE]\n\n"}));
  auto provider = provider_for(server);
  auto [sender, stream] = recording_sender();
  auto result = provider.translate_stream(kRequest, std::move(sender), {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(stream->snapshot(), (std::vector<StreamEvent>{StreamEvent::delta("```\n"), StreamEvent::delta("Hel"),
                                                          StreamEvent::delta("lo\n```"),
                                                          StreamEvent::completed("Hello")}));
  // The sender was moved into the call, so the provider has to let go of it by the time it
  // returns.
  EXPECT_TRUE(stream->released);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.body, dump_json(provider.translation_body(kRequest)));
}

TEST(OpenAiProvider, SilentStreamStillCompletesWithEmptyText) {
  FakeProviderServer server;
  // The end of the body closes both the line and the frame. No text came, yet the receiver still
  // gets a Completed, which tells it that the stream is over.
  server.set_default(ScriptedResponse::sse({"data: [DONE]"}));  // last frame without any LF
  auto [sender, stream] = recording_sender();
  ASSERT_TRUE(provider_for(server).translate_stream(kRequest, std::move(sender), {}));
  EXPECT_EQ(stream->snapshot(), std::vector<StreamEvent>{StreamEvent::completed("")});
}

TEST(OpenAiProvider, FailureAfterTwoDeltasLeavesThemAndNoCompleted) {
  FakeProviderServer server;
  // The error frame ends the stream, so the "c" behind it is not delivered although the server
  // scripts it.
  server.set_default(ScriptedResponse::sse({delta_frame("a"), delta_frame("b"), "data: {\"error\":{\"message\":\"boom\"}}\n\n",
                                            delta_frame("c")}));
  auto [sender, stream] = recording_sender();
  auto result = provider_for(server).translate_stream(kRequest, std::move(sender), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AIError::request("boom"));
  EXPECT_EQ(stream->snapshot(), (std::vector<StreamEvent>{StreamEvent::delta("a"), StreamEvent::delta("b")}));
}

TEST(OpenAiProvider, HttpErrorCarriesStatusReasonAndBody) {
  FakeProviderServer server;
  server.set_default(ScriptedResponse::json(401, R"({"error":"bad key sk-test"})"));
  auto [sender, stream] = recording_sender();
  auto result = provider_for(server).translate_stream(kRequest, std::move(sender), {});
  ASSERT_FALSE(result);
  // The provider puts the body into the error unchanged, even where the peer echoes the key.
  // Removing the key is left to the caller.
  EXPECT_EQ(result.error().display(), R"(请求失败: HTTP 401 Unauthorized: {"error":"bad key sk-test"})");
  // The key as stored (with blanks) and as sent are both redacted by the caller's sanitiser.
  EXPECT_EQ(sanitize_external_error(result.error().display(), {" sk-test ", "sk-test"}),
            R"(请求失败: HTTP 401 Unauthorized: {"error":"bad key [REDACTED]"})");
  EXPECT_TRUE(stream->snapshot().empty());
}

TEST(OpenAiProvider, NoKeyWithARemoteHostMakesNoConnection) {
  FakeProviderServer server;
  // Names under .invalid are reserved and never resolve, so a request that was tried would end in
  // a connection error and not in the missing key error expected here.
  OpenAiCompatibleProvider provider(ProviderConfig{"zhipu", "  ", "", std::string("https://remote.invalid/v1")});
  auto [sender, stream] = recording_sender();
  auto result = provider.translate_stream(kRequest, std::move(sender), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "API Key 无效: zhipu API Key 未设置");
  auto test = provider.test_api();
  // The record keeps its own field order and is not sorted like the request bodies. A zero status
  // and a null payload show that no request was made.
  EXPECT_EQ(dump_json(test.to_json()),
            R"({"success":false,"status_code":0,"response_time_ms":0,"raw_response":null,"request_payload":null,)"
            R"("error":"API Key 未设置","provider":"zhipu","model":"GLM-4-Flash"})");
  EXPECT_EQ(server.connection_count(), 0u);

  // On the local machine no key is needed, and none is sent.
  server.set_default(ScriptedResponse::sse({delta_frame("ok")}));
  auto [local_sender, local_stream] = recording_sender();
  ASSERT_TRUE(provider_for(server, "custom", "").translate_stream(kRequest, std::move(local_sender), {}));
  EXPECT_FALSE(server.requests().at(0).header("Authorization").has_value());
}

TEST(OpenAiProvider, ReceiverGoneEndsTheStream) {
  FakeProviderServer server;
  server.set_default(ScriptedResponse::sse({delta_frame("a"), delta_frame("b")}));
  auto [sender, stream] = recording_sender();
  // The receiver takes "a" and refuses "b". The provider reports that as a cancel, with a text of
  // its own that tells it from a stop request.
  stream->accept_limit = 1;
  auto result = provider_for(server).translate_stream(kRequest, std::move(sender), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AIError::cancelled("结果接收端已关闭"));
}

TEST(OpenAiProvider, InvalidFramesFailAsParseErrors) {
  FakeProviderServer server;
  server.enqueue(ScriptedResponse::sse({"data: {oops\n\n"}));
  // The byte 0xFF cannot occur in UTF-8. It is caught before the JSON parser sees the frame, which
  // is why the second prefix differs from the first.
  server.enqueue(ScriptedResponse::sse({"data: \xFF\n\n"}));
  // The prefixes stand in the order of the queued replies, one request for each.
  for (const char* prefix : {"无效 SSE 数据帧: ", "流式响应包含无效 UTF-8: "}) {
    auto [sender, stream] = recording_sender();
    auto result = provider_for(server).translate_stream(kRequest, std::move(sender), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AIError::Kind::Parse);
    EXPECT_EQ(result.error().text.rfind(prefix, 0), 0u) << result.error().text;
  }
}

TEST(OpenAiProvider, ConnectionTestRecords) {
  FakeProviderServer server;
  server.enqueue(ScriptedResponse::json(401, R"({"error":{"message":"nope"}})"));
  server.enqueue(ScriptedResponse::text(200, "<html>ok</html>", "text/html"));
  auto provider = provider_for(server, "custom", "sk-test");

  auto unauthorized = provider.test_api();
  EXPECT_FALSE(unauthorized.success);
  EXPECT_EQ(unauthorized.status_code, 401);
  // The body is kept twice: parsed as the raw response, and as plain text in `error`.
  EXPECT_EQ(unauthorized.raw_response, ojson::parse(R"({"error":{"message":"nope"}})"));
  EXPECT_EQ(unauthorized.error, R"({"error":{"message":"nope"}})");
  // The recorded payload is the request body alone, so the key, which travels in a header, is not
  // part of it.
  EXPECT_EQ(dump_json(unauthorized.request_payload),
            R"({"messages":[{"content":"Hello","role":"user"}],"model":"m1","stream":false})");
  EXPECT_EQ(unauthorized.provider, "custom");
  EXPECT_EQ(unauthorized.model, "m1");
  EXPECT_EQ(server.requests().at(0).body, dump_json(provider.test_body()));

  auto not_json = provider.test_api();
  // As with Ollama, a 2xx status is enough for success; the HTML body only leaves the raw response
  // null.
  EXPECT_TRUE(not_json.success);
  EXPECT_EQ(not_json.status_code, 200);
  EXPECT_TRUE(not_json.raw_response.is_null());
  EXPECT_FALSE(not_json.error.has_value());
}
