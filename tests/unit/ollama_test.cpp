/*
 * Drives the Ollama provider against a scripted local HTTP server and checks the requests it
 * sends, the events it delivers and the errors it returns. A streaming case scripts a reply,
 * points a provider at the server, moves a recording sender into the call and then compares the
 * recorded events or the error. Address rules, body layout and error mapping are checked without a
 * server. Error texts shown to the user are compared word for word, or by prefix where a parser's
 * wording follows.
 */
#include "services/ai/ollama.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/prompts.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

const TranslationRequest kRequest{"hello", "en", "zh-CN"};

// Builds one reply line with its LF. The content goes through dump_json, so quotes or line breaks
// in it are escaped and cannot split the line.
std::string line(const std::string& content, bool done = false) {
  return dump_json(json{{"message", json{{"role", "assistant"}, {"content", content}}}, {"done", done}}) + "\n";
}

// Gives a loopback port that was just free and has no listener, so a connect is refused at once
// and does not run into a timeout.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads this as the size of the buffer and fills `addr` with the port the kernel
  // picked.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

TEST(OllamaProvider, ConstructionDefaults) {
  // A model of blanks counts as not set, just like a missing address.
  OllamaProvider blank(ProviderConfig{"ollama", "", "   ", std::nullopt});
  EXPECT_EQ(blank.model(), "llama3.2");
  EXPECT_EQ(blank.endpoint(), "http://localhost:11434/api/chat");
  // Given values are trimmed but otherwise kept: the address without a path gets no /api/chat
  // added.
  OllamaProvider set(ProviderConfig{"ollama", " k ", " qwen2.5 ", std::string("  http://box:11434  ")});
  EXPECT_EQ(set.api_key(), "k");
  EXPECT_EQ(set.model(), "qwen2.5");
  EXPECT_EQ(set.endpoint(), "http://box:11434");
  EXPECT_EQ(OllamaProvider(ProviderConfig{"ollama", "", "", std::string(" ")}).endpoint(),
            "http://localhost:11434/api/chat");
}

TEST(OllamaProvider, BodyKeysInOrder) {
  OllamaProvider p(ProviderConfig{"ollama", "", "m", std::nullopt});
  // Keys come out in alphabetical order at each level, which fixes the exact bytes.
  // build_user_prompt takes the languages first and the text last, while kRequest starts with the
  // text.
  EXPECT_EQ(dump_json(p.translation_body(kRequest)),
            "{\"messages\":[{\"content\":" + dump_json(json(SYSTEM_PROMPT)) + ",\"role\":\"system\"},{\"content\":" +
                dump_json(json(build_user_prompt("en", "zh-CN", "hello"))) +
                ",\"role\":\"user\"}],\"model\":\"m\",\"stream\":true}");
}

// Trailing slashes are dropped and a known /api/... ending is replaced, so /api/embed becomes
// /api/tags. Any other path is kept and extended: /v1 gives /v1/api/tags.
TEST(OllamaProvider, TagsAddresses) {
  struct Case {
    const char* endpoint;
    const char* tags;
  } cases[] = {
      {"http://h:11434/api/chat", "http://h:11434/api/tags"},
      {"http://h:11434/api/chat/", "http://h:11434/api/tags"},
      {"http://h:11434/api/generate", "http://h:11434/api/tags"},
      {"http://h:11434/api/embeddings", "http://h:11434/api/tags"},
      {"http://h:11434/api/embed", "http://h:11434/api/tags"},
      {"http://h:11434", "http://h:11434/api/tags"},
      {"http://h:11434/", "http://h:11434/api/tags"},
      {"http://h:11434/api", "http://h:11434/api/tags"},
      {"http://h:11434/api/tags/", "http://h:11434/api/tags"},
      {"http://h:11434/v1", "http://h:11434/v1/api/tags"},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_tags_url(c.endpoint), c.tags) << c.endpoint;
}

TEST(OllamaProvider, StreamsLinesToTheEndOfTheBody) {
  FakeProviderServer server;
  // Blank lines, empty content, a line without a message and an `error` that is an object give no
  // event and do not fail the stream. The content " " is a delta, though, as only empty text is
  // dropped.
  server.set_default(ScriptedResponse::ndjson(
      {line("Hel"), "\n", line(""), "{\"done\":false}\n", "{\"error\":{\"x\":1}}\n", line("lo", true),
       line(" ") + "  \n", "{\"message\":{\"content\":\"!\"},\"done\":true}"}));
  OllamaProvider p(ProviderConfig{"ollama", "", "", server.url("/api/chat")});
  auto [sender, stream] = recording_sender();
  auto result = p.translate_stream(kRequest, std::move(sender), {});
  ASSERT_TRUE(result) << result.error().display();
  // Lines after done:true are read; the last line without LF counts; Completed is the plain concatenation.
  EXPECT_EQ(stream->snapshot(),
            (std::vector<StreamEvent>{StreamEvent::delta("Hel"), StreamEvent::delta("lo"), StreamEvent::delta(" "),
                                      StreamEvent::delta("!"), StreamEvent::completed("Hello !")}));
  auto req = server.requests().at(0);
  // The key is empty, so no header is sent at all, not even an empty "Bearer ".
  EXPECT_FALSE(req.header("Authorization").has_value());
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, dump_json(p.translation_body(kRequest)));
}

TEST(OllamaProvider, FailuresTable) {
  // The first row fails inside a 200 reply, after a delta: a string under `error` ends the stream.
  // The last row shows that an empty body leaves the status text with its trailing ": ".
  struct Case {
    ScriptedResponse response;
    std::string display;
  } cases[] = {
      {ScriptedResponse::ndjson({line("a"), "{\"error\":\"model not found\"}\n"}), "请求失败: model not found"},
      {ScriptedResponse::text(404, "no such route"), "请求失败: HTTP 404 Not Found: no such route"},
      {ScriptedResponse::text(500, ""), "请求失败: HTTP 500 Internal Server Error: "},
  };
  for (auto& c : cases) {
    // A new server for each row makes request 0 the row's own.
    FakeProviderServer server;
    server.set_default(c.response);
    OllamaProvider p(ProviderConfig{"ollama", "k", "", server.url("/api/chat")});
    auto [sender, stream] = recording_sender();
    auto result = p.translate_stream(kRequest, std::move(sender), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer k");
  }
  FakeProviderServer server;
  server.set_default(ScriptedResponse::ndjson({"{not json}\n"}));
  OllamaProvider p(ProviderConfig{"ollama", "", "", server.url("/api/chat")});
  auto [sender, stream] = recording_sender();
  auto result = p.translate_stream(kRequest, std::move(sender), {});
  ASSERT_FALSE(result);
  // Only the prefix is fixed, as the JSON parser's own message follows it.
  EXPECT_EQ(result.error().text.rfind("NDJSON 帧解析失败: ", 0), 0u);
}

TEST(OllamaProvider, RefusedPortIsServiceUnavailable) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  OllamaProvider p(ProviderConfig{"ollama", "", "", base + "/api/chat"});
  auto [sender, stream] = recording_sender();
  auto result = p.translate_stream(kRequest, std::move(sender), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "服务不可用: 无法连接到 Ollama 服务，请确保 Ollama 正在运行");
  auto test = p.test_api();
  EXPECT_FALSE(test.success);
  // No HTTP reply came, so the status is 0. The payload still records the tags address derived
  // from the chat endpoint.
  EXPECT_EQ(test.status_code, 0);
  EXPECT_EQ(test.error, "服务不可用: 无法连接到 Ollama 服务，请确保 Ollama 正在运行");
  EXPECT_EQ(dump_json(test.request_payload), "{\"url\":\"" + base + "/api/tags\"}");
}

TEST(OllamaProvider, ErrorMapping) {
  // A timeout replaces the transport's text "t" with a fixed one, while a transfer error passes
  // its "x" through.
  EXPECT_EQ(map_request_error(http::Error{http::Error::Kind::Timeout, "t"}), AIError::timeout("Ollama 请求超时"));
  EXPECT_EQ(map_request_error(http::Error{http::Error::Kind::Transfer, "x"}), AIError::request("x"));
}

TEST(OllamaProvider, ConnectionTestRecords) {
  FakeProviderServer server;
  // Queued replies are used in order: the first test_api() gets the 200, the second the 500.
  server.enqueue(ScriptedResponse::text(200, "not json"));
  server.enqueue(ScriptedResponse::text(500, ""));
  OllamaProvider p(ProviderConfig{"ollama", "k", "qwen", server.url("/api/chat/")});
  auto ok = p.test_api();
  EXPECT_TRUE(ok.success);
  // The status alone decides success. A body that is not JSON is recorded as null and is no error.
  EXPECT_TRUE(ok.raw_response.is_null());
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.provider, "ollama");
  EXPECT_EQ(ok.model, "qwen");
  auto failed = p.test_api();
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.status_code, 500);
  // The error is present but empty, copied from the empty body; the successful run above has no
  // error at all.
  EXPECT_EQ(failed.error, "");
  auto reqs = server.requests();
  EXPECT_EQ(reqs.at(0).method, "GET");
  EXPECT_EQ(reqs.at(0).target, "/api/tags");
  EXPECT_EQ(reqs.at(0).header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs.at(0).body, "");
}
