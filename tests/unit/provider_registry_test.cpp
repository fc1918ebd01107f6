/*
 * Covers the steps between a saved provider setting and a provider object: checking the base URL,
 * telling local addresses from remote ones, falling back to defaults, and choosing the class by
 * id. The URL checks share one idea of "local", which lets plain HTTP through for the machine
 * itself and nothing else. All of them are plain calls with no network or database.
 */
#include "services/ai/provider_settings.hpp"
#include "services/translation/provider_registry.hpp"

#include <gtest/gtest.h>

#include "services/ai/claude.hpp"
#include "services/ai/ollama.hpp"
#include "services/ai/openai_compatible.hpp"

using namespace tervia;

namespace {
// An empty message marks a URL that must be accepted; the loop below branches on it.
constexpr const char* kOk = "";
constexpr const char* kFormat = "API 地址格式无效";
constexpr const char* kHttps = "远程 API 地址必须使用 HTTPS";
}  // namespace

TEST(ValidateBaseUrl, Table) {
  struct Case {
    std::optional<std::string> url;
    const char* message;
  } cases[] = {
      {std::nullopt, kOk},
      {"", kOk},
      {" \t ", kOk},
      {"https://8.8.8.8/v1", kOk},
      {"  HTTPS://8.8.8.8/v1  ", kOk},
      {"http://localhost", kOk},
      {"http://LOCALHOST:11434/api/chat", kOk},
      {"HTTP://LOCALHOST", kOk},
      {"http://127.0.0.1:8080/v1", kOk},
      {"http://[::1]:8080/v1", kOk},
      {"http://192.168.1.20/v1", kHttps},
      {"http://10.0.0.5", kHttps},
      {"ftp://localhost/", kHttps},
      {"ws://localhost/", kHttps},
      {"file:///tmp/x", kHttps},
      {"localhost:8080", kHttps},
      {"127.0.0.1:8080", kFormat},
      {"/v1/chat", kFormat},
      {"plain words", kFormat},
  };
  for (const auto& c : cases) {
    auto r = validate_base_url(c.url);
    const std::string label = c.url.value_or("<absent>");
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << label;
      continue;
    }
    // This has to stop the test, because reading the error of a successful result on the next line
    // is not allowed.
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig", c.message, false))
        << label;
  }
}

TEST(IsLocalUrl, Table) {
  struct Case {
    std::optional<std::string_view> url;
    bool local;
  } cases[] = {
      {"http://localhost", true},
      {"https://127.0.0.1:443/v1/chat", true},
      {"http://[::1]:11434", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://127.1/", true},
      {"  http://localhost  ", true},
      {"http://127.0.0.2/", false},
      {"http://0.0.0.0/", false},
      {"http://localhost./", false},
      {"http://my-localhost/", false},
      {std::nullopt, false},
      {"", false},
      {"plain words", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_url(c.url), c.local) << c.url.value_or("<absent>");
}

TEST(ValueOrDefault, TrimsTheValueButNotTheDefault) {
  EXPECT_EQ(value_or_default("  gpt-4o  ", "x"), "gpt-4o");
  EXPECT_EQ(value_or_default("  gpt-4o  ", std::nullopt), "gpt-4o");
  // A default is handed back as it is, blanks included, so callers must supply it in its final
  // form. With neither a value nor a default the result is an empty string.
  EXPECT_EQ(value_or_default(" \n ", "  spaced default "), "  spaced default ");
  EXPECT_EQ(value_or_default("", std::nullopt), "");
}

TEST(ProviderRegistry, KindIsChosenByExactId) {
  // Works out the kind from the class of the object that was created, not from the id.
  auto kind_of = [](const char* id) {
    auto p = ProviderRegistry::create(ProviderConfig{id, "k", "", std::nullopt});
    if (dynamic_cast<ClaudeProvider*>(p.get())) return ProviderKind::Claude;
    if (dynamic_cast<OllamaProvider*>(p.get())) return ProviderKind::Ollama;
    // Checked before the fallback is returned, so a null pointer or some further class is not
    // silently counted as OpenAI-compatible.
    EXPECT_NE(dynamic_cast<OpenAiCompatibleProvider*>(p.get()), nullptr);
    return ProviderKind::OpenAiCompatible;
  };
  EXPECT_EQ(kind_of("claude"), ProviderKind::Claude);
  EXPECT_EQ(kind_of("ollama"), ProviderKind::Ollama);
  // There is no trimming, no case folding and no error for an unknown id: " claude" and even ""
  // get the OpenAI-compatible provider.
  for (const char* id : {"Claude", " claude", "anthropic", "", "OLLAMA", "zhipu", "my-custom"})
    EXPECT_EQ(kind_of(id), ProviderKind::OpenAiCompatible) << id;
}
