/*
 * Tests the Claude provider from its configuration to the bytes on the wire, against a scripted
 * local HTTP server. A translation posts a streaming request, reads the server-sent events that
 * come back and passes text on through a sender, whose events the tests record. A failure is
 * returned as the call's result, while the connection test returns a record that holds its
 * outcome. The server's script has to be set before the call, and its captured requests are read
 * afterwards.
 */
#include "services/ai/claude.hpp"

#include <gtest/gtest.h>

#include "config/prompts.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

const TranslationRequest kRequest{"hello", "en", "zh-CN"};

// Builds one server-sent event; the blank line at the end is what terminates it.
std::string event(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

}  // namespace

TEST(ClaudeProvider, ConstructionDefaults) {
  // The key is trimmed, and a model of only spaces counts as unset and gives the default.
  ClaudeProvider blank(ProviderConfig{"claude", " k ", " ", std::nullopt});
  EXPECT_EQ(blank.api_key(), "k");
  EXPECT_EQ(blank.model(), "claude-3-5-haiku-latest");
  EXPECT_EQ(blank.endpoint(), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(ClaudeProvider(ProviderConfig{"claude", "k", "", std::string("  ")}).endpoint(),
            "https://api.anthropic.com/v1/messages");
  // A custom endpoint is trimmed but otherwise used as given: no path is appended, and a trailing
  // slash stays.
  EXPECT_EQ(ClaudeProvider(ProviderConfig{"claude", "k", "", std::string(" https://proxy.test ")}).endpoint(),
            "https://proxy.test");
  EXPECT_EQ(ClaudeProvider(ProviderConfig{"claude", "k", "", std::string("https://proxy.test/v1/")}).endpoint(),
            "https://proxy.test/v1/");
}

TEST(ClaudeProvider, BodiesAndHeaders) {
  ClaudeProvider provider(ProviderConfig{"claude", "key", "c", std::nullopt});
  // The comparison is on the exact text, so the alphabetical key order is part of what is pinned.
  // The user prompt and system prompt go through the JSON writer here too, so that their escaping
  // matches.
  EXPECT_EQ(dump_json(provider.translation_body(kRequest)),
            "{\"max_tokens\":4096,\"messages\":[{\"content\":" +
                dump_json(json(build_user_prompt("en", "zh-CN", "hello"))) +
                ",\"role\":\"user\"}],\"model\":\"c\",\"stream\":true,\"system\":" + dump_json(json(SYSTEM_PROMPT)) +
                "}");
  // The connection test asks for a short, plain answer: 100 tokens, with neither a stream flag nor
  // a system prompt.
  EXPECT_EQ(dump_json(provider.test_body()),
            R"({"max_tokens":100,"messages":[{"content":"Hello","role":"user"}],"model":"c"})");
  auto request = provider.make_request(provider.test_body());
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0].name, "anthropic-version");
  EXPECT_EQ(request.headers[0].value, "2023-06-01");
  EXPECT_EQ(request.headers[1].name, "Content-Type");
  EXPECT_EQ(request.headers[2].name, "x-api-key");
  // The key header is flagged as sensitive, so code handling the request can tell it from the
  // ordinary headers.
  EXPECT_TRUE(request.headers[2].sensitive);
}

TEST(ClaudeProvider, FullEventSequence) {
  FakeProviderServer server;
  // The stream mixes text with frames that carry none, such as ping and the block start with its
  // empty text. Only the two text deltas may reach the recorder, followed by one completed event.
  // The code fences are split across the deltas to show that they survive joining.
  server.set_default(ScriptedResponse::sse({
      event("message_start", R"({"type":"message_start","message":{"id":"m"}})"),
      event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      event("ping", R"({"type":"ping"})"),
      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"```你"}})"),
      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"好```"}})"),
      event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
      event("message_stop", R"({"type":"message_stop"})"),
  }));
  ClaudeProvider provider(ProviderConfig{"claude", "sk-ant", "", server.url("/v1/messages")});
  auto [sender, stream] = recording_sender();
  auto result = provider.translate_stream(kRequest, std::move(sender), {});
  ASSERT_TRUE(result) << result.error().display();
  // Completed is the plain concatenation: this kind does not normalise.
  EXPECT_EQ(stream->snapshot(), (std::vector<StreamEvent>{StreamEvent::delta("```你"), StreamEvent::delta("好```"),
                                                          StreamEvent::completed("```你好```")}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("x-api-key"), "sk-ant");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  // The key travels in x-api-key alone, not as a bearer token.
  EXPECT_FALSE(req.header("Authorization").has_value());
  EXPECT_EQ(req.body, dump_json(provider.translation_body(kRequest)));
}

TEST(ClaudeProvider, ErrorEventsAndDoneFrames) {
  // A missing message and an empty one differ: the first gets the fallback text, while the second
  // is kept as an empty string. [DONE] is not JSON and has no special meaning for this provider,
  // so it ends as a parse error.
  struct Case {
    std::string body;
    AIError error;
  } cases[] = {
      {"data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       AIError::request("Overloaded")},
      {"data: {\"type\":\"error\",\"error\":{\"type\":\"x\"}}\n\n", AIError::request("Anthropic 服务返回错误")},
      {"data: {\"type\":\"error\",\"error\":{\"message\":\"\"}}\n\n", AIError::request("")},
      {"data: [DONE]\n\n", AIError::parse("")},
  };
  for (const auto& c : cases) {
    FakeProviderServer server;
    server.set_default(ScriptedResponse::sse({c.body}));
    ClaudeProvider provider(ProviderConfig{"claude", "k", "", server.url("/v1/messages")});
    auto [sender, stream] = recording_sender();
    auto result = provider.translate_stream(kRequest, std::move(sender), {});
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().kind, c.error.kind) << c.body;
    // Only the prefix of a parse error is compared; what follows it is left open, which is why the
    // table holds an empty text for that case.
    if (c.error.kind == AIError::Kind::Parse)
      EXPECT_EQ(result.error().text.rfind("无效 SSE 数据帧: ", 0), 0u);
    else
      EXPECT_EQ(result.error().text, c.error.text);
    // The failure comes back as the result alone; nothing is sent on the stream, not even a
    // completed event.
    EXPECT_TRUE(stream->snapshot().empty());
  }
}

TEST(ClaudeProvider, LocalhostWithoutKeySendsNoKeyHeader) {
  FakeProviderServer server;
  server.set_default(ScriptedResponse::sse({"data: {\"type\":\"message_stop\"}\n\n"}));
  // The address is put together by hand so that its host is literally localhost, the case in which
  // an empty key is accepted.
  ClaudeProvider provider(ProviderConfig{"claude", "", "", "http://localhost:" + std::to_string(server.port()) + "/v1/messages"});
  auto [sender, stream] = recording_sender();
  ASSERT_TRUE(provider.translate_stream(kRequest, std::move(sender), {}));
  // A stream that stops without any text still succeeds and completes with an empty string.
  EXPECT_EQ(stream->snapshot(), std::vector<StreamEvent>{StreamEvent::completed("")});
  EXPECT_FALSE(server.requests().at(0).header("x-api-key").has_value());

  // With no endpoint set, this one points at the public service, so the missing key is refused.
  // The streaming call returns an error, while the connection test puts a shorter text in its
  // record.
  ClaudeProvider remote(ProviderConfig{"claude", "", "", std::nullopt});
  auto [s2, st2] = recording_sender();
  auto refused = remote.translate_stream(kRequest, std::move(s2), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "API Key 无效: Claude API Key 未设置");
  EXPECT_EQ(remote.test_api().error, "API Key 未设置");
  EXPECT_EQ(remote.test_api().provider, "claude");
}

TEST(ClaudeProvider, ConnectionTest) {
  FakeProviderServer server;
  server.set_default(ScriptedResponse::json(200, R"({"content":[{"text":"Hi"}]})"));
  // The configured name differs from the provider's kind on purpose: the record has to report
  // "claude", not the profile name.
  ClaudeProvider provider(ProviderConfig{"my-claude-profile", "k", "c", server.url("/v1/messages")});
  auto record = provider.test_api();
  EXPECT_TRUE(record.success);
  EXPECT_EQ(record.status_code, 200);
  EXPECT_EQ(record.provider, "claude");
  EXPECT_EQ(record.model, "c");
  EXPECT_EQ(dump_json(record.request_payload),
            R"({"max_tokens":100,"messages":[{"content":"Hello","role":"user"}],"model":"c"})");
  EXPECT_EQ(record.raw_response, ojson::parse(R"({"content":[{"text":"Hi"}]})"));
  // The payload shown in the record and the body that was really sent both match test_body.
  EXPECT_EQ(server.requests().at(0).body, dump_json(provider.test_body()));
}
