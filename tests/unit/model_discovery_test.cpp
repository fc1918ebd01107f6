/*
 * Checks how a provider's list of models is fetched, from the configured address to the sorted
 * names. model_list_url derives the list address and parse_model_list reads names from a response
 * body; both are driven by tables and need no network. list_models covers the whole path, with one
 * GET request for each successful call, and is run against servers started by the tests or a local
 * port that refuses connections. Errors with a fixed text are compared as whole AppError values,
 * so code, key, message and retry flag must all agree.
 */
#include <gtest/gtest.h>

#include "services/translation/provider_registry.hpp"
#include "services/translation/model_discovery.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"
#include "support/self_signed_tls_server.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

// For failures whose message is fully known. Transport failures carry the client's own text as
// well, so their fields are checked one by one.
AppError discovery(const char* message, bool retryable) {
  return AppError::new_(ErrorCode::ModelDiscoveryFailed, "errors.modelDiscovery", message, retryable);
}

// names({}) is a valid empty list, which the parser table keeps apart from std::nullopt, a format
// error.
std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

}  // namespace

// A known endpoint at the end of the path gives way to "models"; to other paths it is appended, so
// /v1/messages becomes /v1/models but /chat becomes /chat/models. The match respects case: in
// /A/Chat/completions just the last segment is replaced. Trailing slashes, query and fragment are
// dropped, while user info and port stay.
TEST(ModelListUrl, OpenAiAndClaudeTable) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://h.test/v1/chat/completions", "https://h.test/v1/models"},
      {"https://h.test/v1", "https://h.test/v1/models"},
      {"https://h.test/v1/models", "https://h.test/v1/models"},
      {"https://h.test/v1/messages", "https://h.test/v1/models"},
      {"https://h.test/v1/responses", "https://h.test/v1/models"},
      {"https://h.test/v1/completions", "https://h.test/v1/models"},
      {"https://h.test/v1/audio/speech", "https://h.test/v1/audio/models"},
      {"https://h.test", "https://h.test/models"},
      {"https://h.test/", "https://h.test/models"},
      {"https://h.test/chat", "https://h.test/chat/models"},
      {"https://h.test/v1//", "https://h.test/v1/models"},
      {"https://h.test/v1?x=1#f", "https://h.test/v1/models"},
      {"https://u:p@h.test:8443/A/Chat/completions", "https://u:p@h.test:8443/A/Chat/models"},
  };
  for (const auto& c : cases) {
    for (auto kind : {ProviderKind::OpenAiCompatible, ProviderKind::Claude}) {
      auto url = model_list_url(c.base, kind);
      ASSERT_TRUE(url) << c.base;
      EXPECT_EQ(*url, c.url) << c.base;
    }
  }
}

// The list lives at /api/tags. An endpoint after /api is replaced and a bare /api is completed,
// while a path without it gets both segments: /v1 becomes /v1/api/tags.
TEST(ModelListUrl, OllamaTableAndFaults) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://localhost:11434/api/chat", "http://localhost:11434/api/tags"},
      {"http://localhost:11434/api/generate", "http://localhost:11434/api/tags"},
      {"http://localhost:11434/api/embed", "http://localhost:11434/api/tags"},
      {"http://localhost:11434/api/embeddings", "http://localhost:11434/api/tags"},
      {"http://localhost:11434/api", "http://localhost:11434/api/tags"},
      {"http://localhost:11434/api/tags", "http://localhost:11434/api/tags"},
      {"http://localhost:11434", "http://localhost:11434/api/tags"},
      {"http://localhost:11434/v1", "http://localhost:11434/v1/api/tags"},
  };
  for (const auto& c : cases) {
    auto url = model_list_url(c.base, ProviderKind::Ollama);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.url) << c.base;
  }
  const AppError bad = AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig", "API 地址格式无效", false);
  // An empty text, an address without a host and a text without a scheme all end in the same
  // error, which is not worth a retry.
  for (const char* text : {"", "mailto:a@b.test", "no url"}) {
    auto url = model_list_url(text, ProviderKind::OpenAiCompatible);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error(), bad);
  }
}

// Names are trimmed, blank ones dropped, duplicates merged and the rest sorted by character code:
// " b ", "a", "b" and "" give a, b, and "Z" comes before "b". For Ollama "model" wins over "name",
// and a blank "model" drops the entry instead of falling back to "name".
TEST(ParseModelList, NamesAndFormats) {
  using K = ProviderKind;
  // A missing list or a null id yields no names, but a null list is a format error. Names come
  // from the list that belongs to the kind, yet a wrong type in the other list still fails the
  // body, as models[].name = 5 does for OpenAiCompatible. A repeated key fails where the parser
  // knows the key ("data", "id", "name") and is ignored inside unknown objects such as "meta".
  struct Case {
    K kind;
    const char* body;
    std::optional<std::vector<std::string>> names;  // none: format error
  } cases[] = {
      {K::OpenAiCompatible, R"({"data":[{"id":" b "},{"id":"a"},{"id":"b"},{"id":""},{"object":"model"}]})",
       names({"a", "b"})},
      {K::Ollama, R"({"models":[{"name":"x:1","model":"y:1"},{"name":"z:1"},{"name":"w","model":"  "}]})",
       names({"y:1", "z:1"})},
      {K::Ollama, R"({"data":[{"id":"a"}]})", names({})},
      {K::Claude, R"({"models":[{"name":"a"}],"data":[{"id":"c"}]})", names({"c"})},
      {K::OpenAiCompatible, R"({})", names({})},
      {K::OpenAiCompatible, R"({"data":[{"id":"gpt-4.1"},{"id":"gpt-4"},{"id":"b"},{"id":"Z"}]})",
       names({"Z", "b", "gpt-4", "gpt-4.1"})},
      {K::OpenAiCompatible, R"({"data":[{"id":null,"name":"n"}],"extra":{"data":1}})", names({})},
      {K::OpenAiCompatible, R"({"data":[{"id":"a","meta":{"id":1,"id":2}}]})", names({"a"})},
      {K::OpenAiCompatible, R"({"data":null})", std::nullopt},
      {K::OpenAiCompatible, "plain text", std::nullopt},
      {K::OpenAiCompatible, R"(["a","b"])", std::nullopt},
      {K::OpenAiCompatible, R"({"data":["a"]})", std::nullopt},
      {K::OpenAiCompatible, R"({"data":[{"id":5}]})", std::nullopt},
      {K::OpenAiCompatible, R"({"models":[{"name":5}]})", std::nullopt},
      {K::OpenAiCompatible, R"({"data":[],"data":[{"id":"a"}]})", std::nullopt},
      {K::OpenAiCompatible, R"({"data":[{"id":"a","id":"b"}]})", std::nullopt},
      {K::Ollama, R"({"models":[{"name":"a","name":"b"}]})", std::nullopt},
      {K::OpenAiCompatible, R"({"data":[{"id":"a"}]} trailing)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_model_list(c.kind, c.body);
    if (!c.names) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), discovery("模型列表响应格式无效", false)) << c.body;
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, *c.names) << c.body;
  }
}

// Covers a missing address, plain HTTP to another host, and an empty address, which counts as
// malformed and not as missing.
TEST(ListModels, ConfigurationErrorsComeFirst) {
  auto err = list_models(ProviderConfig{"openai", "k", "", std::nullopt});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "获取模型列表前请先配置 API 地址");
  EXPECT_EQ(err.error().code, "INVALID_PROVIDER_CONFIG");
  auto insecure = list_models(ProviderConfig{"openai", "k", "", std::string("http://10.0.0.5/v1")});
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message, "远程 API 地址必须使用 HTTPS");
  auto empty = list_models(ProviderConfig{"openai", "k", "", std::string("")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "API 地址格式无效");
}

TEST(ListModels, RequestsByKind) {
  FakeProviderServer server;
  // One body holds both lists with different names, so the result shows which list was read: m1
  // and m2 from "data", o1 from "models".
  server.set_default(ScriptedResponse::json(200, R"({"data":[{"id":"m2"},{"id":"m1"}],"models":[{"name":"o1"}]})"));

  auto claude = list_models(ProviderConfig{"claude", "  ", "", server.url("/v1/messages?x=1")});
  ASSERT_TRUE(claude) << claude.error().message;
  EXPECT_EQ(*claude, names({"m1", "m2"}));
  auto openai = list_models(ProviderConfig{"custom", "", "", server.url("/v1/chat/completions")});
  ASSERT_TRUE(openai);
  auto ollama = list_models(ProviderConfig{"ollama", " ok ", "", server.url("/api/chat")});
  ASSERT_TRUE(ollama);
  EXPECT_EQ(*ollama, names({"o1"}));

  // The requests are in call order: claude, custom, ollama. Keys are trimmed before use, so "  "
  // becomes empty and " ok " becomes "ok". An empty key leaves out Authorization for custom,
  // whereas claude still gets its x-api-key header.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The configured query "x=1" is gone, and claude's request gets a limit instead. The custom
  // provider's target has no query at all.
  EXPECT_EQ(reqs[0].target, "/v1/models?limit=1000");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("x-api-key"), "");  // sent even when empty
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_EQ(reqs[1].target, "/v1/models");
  EXPECT_FALSE(reqs[1].header("Authorization").has_value());
  EXPECT_EQ(reqs[2].target, "/api/tags");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer ok");
}

// The error must equal one built from the status number alone, so a single word taken from the
// response body would fail the test.
TEST(ListModels, StatusErrorsNeverCarryServerText) {
  struct Case {
    int status;
    // 429 and the 5xx statuses may pass with time and allow a retry; 401 and 404 do not.
    bool retryable;
  } cases[] = {{401, false}, {404, false}, {429, true}, {503, true}, {500, true}};
  for (const auto& c : cases) {
    FakeProviderServer server;
    server.set_default(ScriptedResponse::json(c.status, R"({"error":"secret-key-echo"})"));
    auto r = list_models(ProviderConfig{"openai", "k", "", server.url("/v1")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), discovery(("模型列表接口返回 HTTP " + std::to_string(c.status)).c_str(), c.retryable));
  }
}

TEST(ListModels, SizeCapOnDeclaredAndActualLength) {
  // A valid JSON body of exactly n bytes: {"data":[],"pad":"xxx..."}.
  auto body_of = [](std::size_t n) {
    std::string head = R"({"data":[{"id":"m"}],"pad":")";
    std::string tail = R"("})";
    // The head has 28 bytes and the tail 2, so n = 100 gets 70 fill characters. n must be at least
    // 30, since the unsigned subtraction would wrap below that.
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  const std::size_t cap = kModelListMaxBytes;
  {
    FakeProviderServer server;
    // A body of exactly the limit is still accepted; the next block sends one byte more.
    server.set_default(ScriptedResponse::json(200, body_of(cap)));
    auto r = list_models(ProviderConfig{"openai", "k", "", server.url("/v1")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, names({"m"}));
  }
  // With Content-Length the size is known from the head. A chunked body or one ended by closing
  // the connection declares no total, so there the limit has to be applied while reading.
  for (auto framing : {ScriptedResponse::Framing::ContentLength, ScriptedResponse::Framing::Chunked,
                       ScriptedResponse::Framing::Close}) {
    FakeProviderServer server;
    auto script = ScriptedResponse::json(200, body_of(cap + 1));
    script.framing = framing;
    server.set_default(script);
    auto r = list_models(ProviderConfig{"openai", "k", "", server.url("/v1")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), discovery("模型列表响应过大", false));
  }
  {
    // Declared too large: refused from the head, before the body.
    FakeProviderServer server;
    auto script = ScriptedResponse::json(200, "{}");
    // The real body is two bytes, so nothing but the declared length can break the limit here.
    script.declared_length = cap + 1;
    script.hold_head = false;
    script.step_chunks = true;  // the body never comes
    server.set_default(script);
    auto r = list_models(ProviderConfig{"openai", "k", "", server.url("/v1")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), discovery("模型列表响应过大", false));
  }
}

TEST(ListModels, TransportFailuresSayWhatHappened) {
  // The fixed text, then the client's own text (redacted and bounded as translation errors are).
  auto expect_cause = [](const Expected<std::vector<std::string>, AppError>& r, const std::string& fixed,
                         const std::string& cause_part) {
    // ASSERT returns from this lambda and not from the test, so the remaining causes are still
    // checked after a failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "MODEL_DISCOVERY_FAILED");
    EXPECT_EQ(r.error().message_key, "errors.modelDiscovery");
    EXPECT_TRUE(r.error().retryable);
    // rfind with start 0 can match nowhere but at the beginning, which makes this a starts-with
    // test.
    EXPECT_EQ(r.error().message.rfind(fixed + ": ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(cause_part), std::string::npos) << r.error().message;
    // size() counts bytes, and a character takes up to four of them in UTF-8, hence the factor on
    // the text limit.
    EXPECT_LE(r.error().message.size(), fixed.size() + 2 + kExternalTextLimit * 4 + 3);
  };
  {
    FakeProviderServer server;
    auto script = ScriptedResponse::json(200, R"({"data":[]})");
    // The connection breaks after the response has begun, so the fixed text must be the one for
    // reading and not the one for connecting.
    script.close_mid_stream = true;
    server.set_default(script);
    expect_cause(list_models(ProviderConfig{"openai", "k", "", server.url("/v1")}), "读取模型列表响应失败", "传输失败: ");
  }
  // Port 1 is expected to have no listener, so the connection is refused without any server in the
  // test.
  auto refused = list_models(ProviderConfig{"openai", "k", "", std::string("http://127.0.0.1:1/v1")});
  expect_cause(refused, "无法连接模型列表接口", "连接失败: ");
  // A key that shows up in the client's text is redacted.
  auto redacted = list_models(ProviderConfig{"openai", " 127.0.0.1 ", "", std::string("http://127.0.0.1:1/v1")});
  // The key is the host address with spaces around it. The client's text names that host, so it is
  // masked only if the trimmed key is searched for.
  expect_cause(redacted, "无法连接模型列表接口", "[REDACTED]");
  EXPECT_EQ(redacted.error().message.find("127.0.0.1"), std::string::npos) << redacted.error().message;
}

// Listing models and translating must report an untrusted certificate with the same cause, each
// behind its own opening words.
TEST(ListModels, AnUntrustedCertificateIsNamedAsTranslationNamesIt) {
  SelfSignedTlsServer server;
  ASSERT_TRUE(server.ok());
  auto listed = list_models(ProviderConfig{"openai", "k", "", server.url("/v1")});
  ASSERT_FALSE(listed);
  const std::string& message = listed.error().message;
  EXPECT_EQ(message.rfind("无法连接模型列表接口: 连接失败: ", 0), 0u) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;

  // The translation against the same server gives the same cause.
  auto provider = ProviderRegistry::create(ProviderConfig{"custom", "k", "m", server.url("/v1")});
  // The sender and the stream it records into are not kept, since the returned error is all that
  // is compared.
  auto translated = provider->translate_stream(TranslationRequest{"hi", "en", "zh-CN"},
                                               std::make_unique<RecordingSender>(std::make_shared<RecordedStream>()), {});
  ASSERT_FALSE(translated);
  // Cuts off the model list's own opening and keeps the shared part, which starts with "连接失败: ".
  // Both size() and substr count bytes, so the Chinese text is cut at the right place.
  const std::string cause = message.substr(std::string("无法连接模型列表接口: ").size());
  EXPECT_EQ(translated.error().display(), "请求失败: " + cause);
  // At least one connection for each of the two calls shows that both errors came from talking to
  // this server.
  EXPECT_GE(server.connections(), 2u);
}
