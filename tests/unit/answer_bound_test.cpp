// The bound on a streamed answer, for every provider kind against a provider on 127.0.0.1 that never stops
// sending: the stream ends with the too-long error at the bound, no Completed goes out and the pieces
// delivered stay within it.
#include "services/ai/answer.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "services/ai/claude.hpp"
#include "services/ai/ollama.hpp"
#include "services/ai/openai_compatible.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

using namespace tervia;
using tervia::testing::FakeProviderServer;
using tervia::testing::ScriptedResponse;

namespace {

const TranslationRequest kRequest{"你好", "zh-CN", "en"};

// Pieces of 1,000 characters, CJK ones (three bytes each) so that the bound is on characters.
const std::string kPiece = [] {
  std::string out;
  for (int i = 0; i < 1000; ++i) out += "译";
  return out;
}();

struct Kind {
  const char* name;
  std::function<std::unique_ptr<AIProvider>(const FakeProviderServer&)> make;
  std::function<ScriptedResponse()> endless;
};

std::vector<Kind> kinds() {
  return {
      {"openai",
       [](const FakeProviderServer& s) {
         return std::make_unique<OpenAiCompatibleProvider>(
             ProviderConfig{"custom", "k", "m", s.url("/v1/chat/completions")});
       },
       [] {
         auto r = ScriptedResponse::sse({});
         r.endless = "data: " + dump_json(json{{"choices", json::array({json{{"delta", json{{"content", kPiece}}}}})}}) +
                     "\n\n";
         return r;
       }},
      {"claude",
       [](const FakeProviderServer& s) {
         return std::make_unique<ClaudeProvider>(ProviderConfig{"claude", "k", "m", s.url("/v1/messages")});
       },
       [] {
         auto r = ScriptedResponse::sse({});
         r.endless = "data: " + dump_json(json{{"type", "content_block_delta"},
                                               {"delta", json{{"type", "text_delta"}, {"text", kPiece}}}}) +
                     "\n\n";
         return r;
       }},
      {"ollama",
       [](const FakeProviderServer& s) {
         return std::make_unique<OllamaProvider>(ProviderConfig{"ollama", "", "m", s.url("/api/chat")});
       },
       [] {
         auto r = ScriptedResponse::ndjson({});
         r.endless = dump_json(json{{"message", json{{"content", kPiece}}}, {"done", false}}) + "\n";
         return r;
       }},
  };
}

}  // namespace

TEST(AnswerBound, AnEndlessStreamEndsAtTheBoundWithItsError) {
  for (const auto& kind : kinds()) {
    FakeProviderServer server;
    server.set_default(kind.endless());
    auto provider = kind.make(server);
    auto [sender, stream] = tervia::testing::recording_sender();
    auto result = provider->translate_stream(kRequest, std::move(sender), {});
    ASSERT_FALSE(result) << kind.name;
    EXPECT_EQ(result.error(), AIError::request("译文过长: 超过 1000000 个字符，已停止接收")) << kind.name;
    EXPECT_EQ(result.error().display(), "请求失败: 译文过长: 超过 1000000 个字符，已停止接收") << kind.name;
    const auto events = stream->snapshot();
    std::size_t chars = 0;
    for (const auto& e : events) {
      ASSERT_TRUE(e.is_delta()) << kind.name;
      chars += char_count(e.text);
    }
    // Every piece within the bound went out, and nothing after it.
    EXPECT_EQ(chars, kMaxAnswerChars) << kind.name;
    EXPECT_TRUE(stream->released) << kind.name;
  }
}

TEST(AnswerBound, CountsCharactersAndRefusesThePieceThatGoesPast) {
  StreamAnswer answer(3);
  EXPECT_TRUE(answer.append("译译"));
  EXPECT_TRUE(answer.append("a"));
  auto past = answer.append("b");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), AIError::request(answer_too_long_text(3)));
  EXPECT_EQ(answer.text(), "译译a");
}
