// A cancel from the caller's token, the same for every kind of provider: while waiting for the response's
// head, and in the middle of its stream (the pieces already sent stay, and nothing more comes).
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "services/ai/claude.hpp"
#include "services/ai/ollama.hpp"
#include "services/ai/openai_compatible.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

// Shared by all providers and both tests; only the wire format of the reply differs between them.
const TranslationRequest kRequest{"hello", "en", "zh-CN"};

// One server-sent event: the blank line made by the two newlines is what ends it.
std::string openai_piece(const std::string& text) {
  return "data: " + dump_json(json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}}) + "\n\n";
}

// One JSON object per line, ended by a single newline. With done set to false the stream stays
// open after it.
std::string ollama_piece(const std::string& text) {
  return dump_json(json{{"message", json{{"role", "assistant"}, {"content", text}}}, {"done", false}}) + "\n";
}

// This format names the event on a line of its own before the data, and the type is repeated
// inside the JSON.
std::string claude_piece(const std::string& text) {
  return "event: content_block_delta\ndata: " +
         dump_json(json{{"type", "content_block_delta"}, {"index", 0}, {"delta", json{{"type", "text_delta"}, {"text", text}}}}) +
         "\n\n";
}

// One row of the table that both tests walk through. To cover another provider, add a row; the
// tests themselves know nothing about formats.
struct ProviderKind {
  const char* name;
  // A response carrying the pieces "a" then "b", one chunk each, in this kind's wire format.
  std::function<ScriptedResponse()> two_pieces;
  // Takes the running server because its address goes into the provider's config, so each test can
  // start a fresh server and bind the provider to it.
  std::function<std::unique_ptr<AIProvider>(const FakeProviderServer&)> make;
};

const std::vector<ProviderKind>& kinds() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<ProviderKind> table{
      {"openai-compatible",
       [] { return ScriptedResponse::sse({openai_piece("a"), openai_piece("b")}); },
       [](const FakeProviderServer& s) -> std::unique_ptr<AIProvider> {
         return std::make_unique<OpenAiCompatibleProvider>(
             ProviderConfig{"custom", "sk-test", "m1", s.url("/v1/chat/completions")});
       }},
      {"ollama",
       [] { return ScriptedResponse::ndjson({ollama_piece("a"), ollama_piece("b")}); },
       [](const FakeProviderServer& s) -> std::unique_ptr<AIProvider> {
         // The key and model are empty here, and the request must still reach the server for these
         // tests to get to the cancel.
         return std::make_unique<OllamaProvider>(ProviderConfig{"ollama", "", "", s.url("/api/chat")});
       }},
      {"claude",
       [] {
         // The message's opening frames travel with the first piece.
         return ScriptedResponse::sse(
             {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
              "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n" +
                  claude_piece("a"),
              claude_piece("b")});
       },
       [](const FakeProviderServer& s) -> std::unique_ptr<AIProvider> {
         return std::make_unique<ClaudeProvider>(ProviderConfig{"claude", "sk-ant", "", s.url("/v1/messages")});
       }},
  };
  return table;
}

}  // namespace

TEST(ProviderCancel, WhileWaitingForTheHead) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    FakeProviderServer server;
    auto script = kind.two_pieces();
    // The server takes the request but holds back the response's head, which keeps the provider in
    // the state to be cancelled.
    script.hold_head = true;
    server.set_default(script);
    auto provider = kind.make(server);
    std::stop_source stop;
    auto [sender, stream] = recording_sender();
    // The sender is moved into the task, and the lambda is mutable so that it can be moved on from
    // there. Everything else is captured by reference. That holds because the future is declared
    // last: its destructor waits for the task before the provider, the stop source and the server
    // go away.
    auto run = std::async(std::launch::async, [&, s = std::move(sender)]() mutable {
      return provider->translate_stream(kRequest, std::move(s), stop.get_token());
    });
    // Without this wait the stop could come before the request was sent, and the test would no
    // longer cover a cancel during the wait for the head.
    ASSERT_TRUE(server.wait_for_requests(1));
    stop.request_stop();
    // The wait has a limit, so a provider that ignores the token makes the test fail instead of
    // hang.
    auto result = test::get_within(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AIError::cancelled("请求已取消"));
    EXPECT_TRUE(stream->snapshot().empty());
    // The head is let go only after the result is in, so the arrival of a response cannot be what
    // ended the run.
    server.release_head();
  }
}

TEST(ProviderCancel, MidStreamKeepsTheSentPiecesAndEndsCancelled) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    FakeProviderServer server;
    auto script = kind.two_pieces();
    // Chunks now leave the server one at a time, when released, which lets the test stop between
    // "a" and "b".
    script.step_chunks = true;
    server.set_default(script);
    auto provider = kind.make(server);
    std::stop_source stop;
    auto [sender, stream] = recording_sender();
    auto run = std::async(std::launch::async, [&, s = std::move(sender)]() mutable {
      return provider->translate_stream(kRequest, std::move(s), stop.get_token());
    });
    server.release_chunks(1);
    // The cancel must wait until "a" has reached the receiver, not just left the server; otherwise
    // the snapshot below could be empty.
    ASSERT_TRUE(stream->wait_for(1));
    stop.request_stop();
    auto result = test::get_within(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AIError::cancelled("请求已取消"));
    // "b" was never released, and the cancel adds no closing or error event of its own: it is
    // reported only through the returned error.
    EXPECT_EQ(stream->snapshot(), std::vector<StreamEvent>{StreamEvent::delta("a")});
  }
}
