// What a reply that is not text does to the error the page gets: a compressed or binary error body is
// described (its encoding or type and size), never shown as a run of replacement characters; a compressed
// event stream says it is compressed instead of failing as text that is not UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/ai/exchange.hpp"
#include "services/http/body_text.hpp"
#include "services/speech/openai_speech.hpp"
#include "services/translation/provider_registry.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"

using namespace tervia;
using namespace tervia::testing;
using ::testing::HasSubstr;

namespace {

// The expected errors hold nothing of this text or its languages, so they can change without
// touching the expectations below.
const TranslationRequest kRequest{"hello", "en", "zh-CN"};

// gzip of an OpenAI-style error object, and of two event-stream frames.
const std::string kGzipErrorBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x2d\x2a\xca\x2f\x52\xb2\xaa\x56\xca\x4d\x2d\x2e\x4e\x4c\x4f"
    "\x55\xb2\x52\x2a\x2d\x28\x2e\x29\x4a\x4d\xcc\x55\x48\x4b\xcc\xcc\x49\x4d\x51\xd2\x51\x2a\xa9\x2c\x00\x49\x14\xa7"
    "\x16\x95\xa5\x16\xc5\x43\xb4\xd4\xd6\x02\x00\x90\x71\xcd\x14\x3d\x00\x00\x00",
    75);
// The explicit length is needed because the bytes contain NULs: built from the pointer alone, the
// string would end before its fourth byte and hold three bytes instead of 78.
const std::string kGzipStream(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x2c\x49\xb4\x52\xa8\x56\x4a\xce\xc8\xcf\x4c\x4e\x2d\x56\xb2\x8a"
    "\xae\x56\x4a\x49\xcd\x29\x49\x54\xb2\x02\x0a\xe6\xe7\x95\xa4\xe6\x95\x28\x59\x29\x65\x64\x2a\xd5\xd6\xc6\xd6\x72"
    "\x71\xa5\x80\xd5\x47\xbb\xf8\xfb\xb9\xc6\x72\x71\x01\x00\xb6\x65\x99\x93\x3e\x00\x00\x00",
    78);

// Gives each byte value four times (4 × 256 = 1024), so NULs, control characters and bytes that
// are not valid UTF-8 are all present. The size is repeated in the expected descriptions and must
// change with them.
std::string all_bytes() {
  std::string out;
  for (int i = 0; i < 1024; ++i) out += static_cast<char>(i % 256);
  return out;
}

// Takes headers and body by value, so a shared constant such as kGzipErrorBody is copied and only
// the copy is moved from; the next case finds the constant intact.
ScriptedResponse reply(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.chunks = {std::move(body)};
  r.framing = ScriptedResponse::Framing::ContentLength;
  return r;
}

}  // namespace

TEST(DisplayableBody, TextIsShownAndTheRestDescribed) {
  struct Case {
    const char* name;
    // The flag after the bytes says whether the body is whole. When it is false the true size is
    // unknown, so the description gives the bytes held as a lower bound: 75 bytes become "至少 75
    // 字节".
    http::BoundedBody body;
    // Repeated in the description of a binary body only when present and printable: the 0x7f in
    // "image/\x7fpng" makes the type drop out while the size stays.
    const char* type;
    // Judged before the content: "Identity" counts as not compressed, " br " is trimmed, and an
    // unprintable name becomes "未知编码". An empty body stays empty even when gzip is named.
    const char* encoding;
    std::string shown;
  };
  const std::string binary = all_bytes();
  // In the short text the literal is split before "b" because a hex escape takes every hex digit
  // that follows, and "\xfeb" would be one oversized escape. Two bad bytes out of four still count
  // as text, each shown as one replacement character. The PNG row passes its length, 16, to keep
  // its NULs.
  const std::vector<Case> cases = {
      {"json", {R"({"error":"bad key"})", true}, "application/json", "", R"({"error":"bad key"})"},
      {"identity", {"plain", true}, "text/plain", "Identity", "plain"},
      {"latin-1 text", {"caf\xe9 ferm\xe9", true}, "text/plain; charset=iso-8859-1", "", "café fermé"},
      // One stray byte in a text stays a text.
      {"one bad byte", {"Service unavailable, try again later \xff", true}, "text/plain", "",
       "Service unavailable, try again later \xEF\xBF\xBD"},
      {"short text with bad bytes", {"a\xff\xfe" "b", true}, "text/plain", "", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"gzip", {kGzipErrorBody, true}, "application/json", "gzip", "[gzip 压缩的响应体，75 字节，未显示]"},
      {"gzip, cut at the bound", {kGzipErrorBody, false}, "", " br ", "[br 压缩的响应体，至少 75 字节，未显示]"},
      {"odd encoding name", {"x", true}, "", "\x01\x02", "[未知编码 压缩的响应体，1 字节，未显示]"},
      {"binary", {binary, true}, "application/octet-stream", "",
       "[二进制响应体 (application/octet-stream)，1024 字节，未显示]"},
      {"binary without a type", {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), true}, "", "",
       "[二进制响应体，16 字节，未显示]"},
      {"binary with an odd type", {binary, true}, "image/\x7fpng", "", "[二进制响应体，1024 字节，未显示]"},
      {"empty", {"", true}, "", "gzip", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(http::displayable_body(c.body, c.type, c.encoding), c.shown) << c.name;
}

TEST(ErrorBody, ACompressedOrBinaryErrorBodyIsDescribedForEveryProviderKind) {
  FakeProviderServer server;
  struct Kind {
    const char* name;
    ProviderConfig config;
  };
  // The addresses come from the running server, so it has to be constructed before this table.
  const std::vector<Kind> kinds = {{"openai", {"custom", "sk", "m", server.url("/v1")}},
                                   {"claude", {"claude", "sk", "m", server.url("/v1/messages")}},
                                   {"ollama", {"ollama", "", "m", server.url("/api/chat")}}};
  struct Body {
    ScriptedResponse reply;
    // The full displayed error: prefix, status line, then the description of the body. Both the
    // translation and the connection test are compared with it.
    std::string error;
  };
  const std::vector<Body> bodies = {
      {reply(500, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, kGzipErrorBody),
       "请求失败: HTTP 500 Internal Server Error: [gzip 压缩的响应体，75 字节，未显示]"},
      {reply(502, {{"Content-Type", "application/octet-stream"}}, all_bytes()),
       "请求失败: HTTP 502 Bad Gateway: [二进制响应体 (application/octet-stream)，1024 字节，未显示]"},
  };
  for (const auto& kind : kinds) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(kind.name);
      // Set before either request is made, since this one reply answers both the translation and
      // the connection test below.
      server.set_default(body.reply);
      auto provider = ProviderRegistry::create(kind.config);
      auto result = provider->translate_stream(kRequest, std::make_unique<RecordingSender>(std::make_shared<RecordedStream>()), {});
      // ASSERT, because the error may be read only when the result holds one; a success here ends
      // the whole test.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), body.error);
      // The connection test's record describes it the same way.
      const auto tested = provider->test_api();
      EXPECT_FALSE(tested.success);
      // The connection test returns the status and the description separately, so the full text is
      // put together again: 502 gives "HTTP 502 Bad Gateway", then ": " and the description. A
      // missing error counts as empty and fails the comparison.
      EXPECT_EQ("请求失败: HTTP " + http::status_line_text(tested.status_code) + ": " + tested.error.value_or(""),
                body.error);
    }
  }
}

// The status is 200 here, so the failure cannot come from the status; the expected message names
// the encoding given in the header.
TEST(ErrorBody, ACompressedEventStreamSaysSo) {
  FakeProviderServer server;
  struct Case {
    const char* name;
    ProviderConfig config;
    const char* type;
  };
  const std::vector<Case> cases = {{"openai", {"custom", "sk", "m", server.url("/v1")}, "text/event-stream"},
                                   {"claude", {"claude", "sk", "m", server.url("/v1/messages")}, "text/event-stream"},
                                   {"ollama", {"ollama", "", "m", server.url("/api/chat")}, "application/x-ndjson"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_default(reply(200, {{"Content-Type", c.type}, {"Content-Encoding", "gzip"}}, kGzipStream));
    // Held here as well as by the sender, which is moved into the call, so what was recorded can
    // still be read afterwards.
    auto stream = std::make_shared<RecordedStream>();
    auto result =
        ProviderRegistry::create(c.config)->translate_stream(kRequest, std::make_unique<RecordingSender>(stream), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "请求失败: 响应经过 gzip 压缩，本程序不接受压缩的响应");
    // No part of the compressed bytes may reach the page before the error does.
    EXPECT_TRUE(stream->snapshot().empty());
  }
  // Nothing was asked to be compressed.
  for (const auto& request : server.requests()) EXPECT_FALSE(request.header("Accept-Encoding")) << request.target;
}

// Speech reports its failure in two fields: the status as a number, and the description without
// the "请求失败: HTTP 500" prefix that a translation error carries.
TEST(ErrorBody, ASpeechErrorBodyThatIsCompressedIsDescribed) {
  FakeProviderServer server;
  server.set_default(reply(500, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, kGzipErrorBody));
  SpeechProviderConfig config;
  config.provider = "openai";
  config.api_key = "sk";
  config.model = "tts-1";
  config.base_url = server.url("/v1/audio/speech");
  config.voice = "alloy";
  config.audio_format = "mp3";
  const auto outcome = synthesize_openai_speech(config, "hello", {});
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.error, "[gzip 压缩的响应体，75 字节，未显示]");
}
