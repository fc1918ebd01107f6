/*
 * Drives the HTTP client against a scripted fake server and checks what is sent, what comes back
 * and how each failure is classed. Most tests install a script, send a request and then read the
 * response piece by piece or whole. The script has to be set before send; the release calls then
 * decide when held data moves, so cancel and timeout cases block at a known point. The last test
 * checks only the text for status codes.
 */
#include "services/http/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "services/http/status_text.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_provider_server.hpp"

using namespace tervia;
using namespace tervia::testing;
using http::Client;
using http::Error;
using http::Request;

namespace {

Request post(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // The port is left at zero by the {} initialiser, so bind lets the kernel pick a free one. The
  // socket never listens and is closed before returning, so a connect is refused as long as no
  // other process takes the port first.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads len as the buffer size and then overwrites it, so it must be set beforehand.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

TEST(HttpClient, RecordsTheExactRequestAndStreamsChunksAsReleased) {
  FakeProviderServer server;
  auto script = ScriptedResponse::sse({"data: one\n\n", "data: two\n\n"});
  // Each chunk now waits for release_chunks, which shows that the first piece can be read while
  // the second is still held back.
  script.step_chunks = true;
  server.set_default(script);

  // The length 13 is 6 bytes up to the value's opening quote, 3 for the UTF-8 character, 2 for the
  // closing quote and brace, then NUL and x. Without it the string would end at the NUL and the
  // test would not cover raw bytes.
  Request r = post(server.url("/v1/chat/completions"), std::string("{\"a\":\"\xE4\xBD\xA0\"}\0x", 13));
  r.header("Content-Type", "application/json").header("x-api-key", "").header("Authorization", "Bearer k", true);
  auto response = Client().send(r);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->header("content-type"), "text/event-stream");
  // An undeclared length is an empty optional, which keeps it apart from a declared length of
  // zero.
  EXPECT_FALSE((*response)->content_length().has_value());

  server.release_chunks(1);
  auto first = (*response)->next_chunk();
  // next_chunk has three outcomes: an error, a piece of data, or an empty optional at the end of
  // the body. Both layers are checked before the text is used.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: one\n\n");
  server.release_chunks(1);
  std::string rest;
  for (;;) {
    auto c = (*response)->next_chunk();
    ASSERT_TRUE(c);
    if (!*c) break;
    rest += **c;
  }
  EXPECT_EQ(rest, "data: two\n\n");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, std::string("{\"a\":\"\xE4\xBD\xA0\"}\0x", 13));
  EXPECT_EQ(seen[0].header("x-api-key"), "");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The client adds neither field by itself, so no compressed reply is asked for and no Expect
  // handshake precedes the body.
  EXPECT_FALSE(seen[0].header("Accept-Encoding").has_value());
  EXPECT_FALSE(seen[0].header("Expect").has_value());
  // Our fields go out in the order given.
  auto names = seen[0].header_names();
  // An absent name gives names.size(), which would pass as "last"; presence is covered by the
  // value checks above, these only compare order.
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Content-Type"), pos("x-api-key"));
  EXPECT_LT(pos("x-api-key"), pos("Authorization"));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, TokenEndsTheWaitForAHeldHead) {
  FakeProviderServer server;
  auto script = ScriptedResponse::json(200, "{}");
  script.hold_head = true;
  server.set_default(script);
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return Client().send(post(server.url("/x"), "{}"), stop.get_token()); });
  // Once the server has the request, the stop is sure to hit the wait for the head and not the
  // connect.
  ASSERT_TRUE(server.wait_for_requests(1));
  stop.request_stop();
  auto result = test::get_within(pending);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  server.release_head();
}

TEST(HttpClient, TokenEndsTheWaitForABodyChunk) {
  FakeProviderServer server;
  auto script = ScriptedResponse::sse({"data: a\n\n", "data: b\n\n"});
  script.step_chunks = true;
  server.set_default(script);
  std::stop_source stop;
  // The token is given to each call separately, so a stop made after the head has arrived must
  // still end a body read.
  auto response = Client().send(post(server.url("/x"), "{}"), stop.get_token());
  ASSERT_TRUE(response);
  server.release_chunks(1);
  auto first = (*response)->next_chunk(stop.get_token());
  ASSERT_TRUE(first && *first);
  // Only one chunk was released, so no data can end this read. The stop may come before or during
  // the wait, and both must count as cancelled.
  auto pending = std::async(std::launch::async, [&] { return (*response)->next_chunk(stop.get_token()); });
  stop.request_stop();
  auto second = test::get_within(pending);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_cancelled());
}

TEST(HttpClient, TotalTimeoutCoversTheBody) {
  FakeProviderServer server;
  auto script = ScriptedResponse::sse({"data: a\n\n"});
  script.step_chunks = true;  // never released
  server.set_default(script);
  // The first option is the total limit. The head is not held, so the 300 ms run out inside
  // next_chunk, which shows that the clock keeps running after send returns.
  auto client = Client::build({std::chrono::milliseconds(300)});
  ASSERT_TRUE(client);
  auto response = client->send(post(server.url("/x"), "{}"));
  ASSERT_TRUE(response);
  auto chunk = (*response)->next_chunk();
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().is_timeout()) << chunk.error().message;
}

// The stall bound watches the wait for the head and each gap between body bytes, not the whole body.
TEST(HttpClient, StallTimeoutLetsASteadyBodyRunPastItAndEndsASilentOne) {
  // Ten times the 150 ms chunk interval used below, which leaves a steady body room for scheduling
  // delays.
  constexpr auto kStall = std::chrono::milliseconds(1500);
  // The total limit of 60 s is far above both cases, so a timeout here comes from the stall bound.
  const http::ClientOptions options{std::chrono::seconds(60), kStall};
  {
    FakeProviderServer server;
    auto script = ScriptedResponse::sse(std::vector<std::string>(30, "data: piece\n\n"));
    script.chunk_interval = std::chrono::milliseconds(150);  // 4.5 s in all, three times the stall bound
    server.set_default(script);
    auto client = Client::build(options);
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    auto response = client->send(post(server.url("/x"), "{}"));
    ASSERT_TRUE(response) << response.error().message;
    auto body = (*response)->bytes();
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->size(), 30 * std::string("data: piece\n\n").size());
    EXPECT_GT(std::chrono::steady_clock::now() - start, kStall);
  }
  struct Case {
    const char* name;
    bool hold_head;
    const char* message_start;
  };
  for (const Case& c : {Case{"silent after the first piece", false, "操作超时: No data received for 1500 milliseconds"},
                        Case{"silent before the head", true, "操作超时: No response head within 1500 milliseconds"}}) {
    SCOPED_TRACE(c.name);
    FakeProviderServer server;
    auto script = ScriptedResponse::sse({"data: a\n\n", "data: b\n\n"});
    script.step_chunks = true;  // the second piece is never released
    script.hold_head = c.hold_head;
    server.set_default(script);
    // Released before the request is sent, so the first piece goes out as soon as the body starts
    // and silence follows.
    server.release_chunks(1);
    auto client = Client::build(options);
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    // Both points of failure end up in one result: with a held head send itself fails, otherwise
    // bytes() fails while reading.
    Expected<std::string, Error> body = [&]() -> Expected<std::string, Error> {
      auto response = client->send(post(server.url("/x"), "{}"));
      if (!response) return unexpected(response.error());
      return (*response)->bytes();
    }();
    server.release_head();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is_timeout()) << body.error().message;
    // rfind from position 0 matches only at the start, so this is a prefix check and the rest of
    // the message stays open.
    EXPECT_EQ(body.error().message.rfind(c.message_start, 0), 0u) << body.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kStall);
  }
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  auto result = Client().send(post("http://127.0.0.1:" + std::to_string(closed_port()) + "/x", "{}"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_connect()) << result.error().message;
  EXPECT_FALSE(result.error().is_timeout());
}

TEST(HttpClient, ControlBytesInHeaderValuesAreRefusedBeforeSending) {
  FakeProviderServer server;
  // CR LF would begin a new header line on the wire. The value with the NUL needs its explicit
  // length 3, or it would be just "a".
  for (std::string value : {std::string("Bearer a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                            std::string("a\x7f")}) {
    Request r = post(server.url("/x"), "{}");
    r.header("Authorization", value, true);
    auto result = Client().send(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::Builder);
    EXPECT_EQ(result.error().message, http::kInvalidHeaderText);
  }
  // A tab is a control byte too, but HTTP allows it inside a value. Only this request connects, so
  // the count of one also proves that the four refused ones never reached the server.
  Request tab = post(server.url("/x"), "{}");
  tab.header("X-Tab", "a\tb");
  EXPECT_TRUE(Client().send(tab));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, OnlyAbsoluteHttpUrlsAreUsed) {
  // The first entry is the subtle one: "localhost" before the colon can be read as a scheme.
  for (const char* url : {"localhost:8080/v1", "ftp://127.0.0.1/x", "file:///etc/passwd", "no url", "/v1/chat"}) {
    auto result = Client().send(post(url, "{}"));
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind, Error::Kind::Builder) << url;
  }
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  FakeProviderServer server;
  auto script = ScriptedResponse::text(302, "moved");
  // The target is on the same server, so following it would show up as a second request.
  script.headers.emplace_back("Location", server.url("/elsewhere"));
  server.set_default(script);
  auto response = Client().send(post(server.url("/x"), "{}"));
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)->status(), 302);
  EXPECT_EQ((*response)->text().value_or("?"), "moved");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, TextIsDecodedByCharsetAndLengthIsDeclared) {
  FakeProviderServer server;
  // Two GBK characters of two bytes each: the declared length is the raw 4, while the decoded
  // UTF-8 text has 6 bytes.
  server.set_default(ScriptedResponse::text(200, "\xC4\xE3\xBA\xC3", "text/plain; charset=GBK"));
  auto response = Client().send(post(server.url("/x"), ""));
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)->content_length(), 4u);
  EXPECT_EQ((*response)->text().value_or("?"), "你好");
}

TEST(HttpClient, BodyCutShortIsAReadError) {
  // The early end shows differently in each framing: chunked lacks its final zero chunk, a
  // declared length still has bytes owing.
  for (auto framing : {ScriptedResponse::Framing::Chunked, ScriptedResponse::Framing::ContentLength}) {
    FakeProviderServer server;
    auto script = ScriptedResponse::sse({"data: a\n\n"});
    script.framing = framing;
    script.close_mid_stream = true;
    server.set_default(script);
    auto response = Client().send(post(server.url("/x"), "{}"));
    ASSERT_TRUE(response);
    std::string got;
    // Declared outside the loop so that the result which ended it can be examined; it must be an
    // error, not a normal end of body.
    Expected<std::optional<std::string>, Error> chunk;
    while ((chunk = (*response)->next_chunk()) && *chunk) got += **chunk;
    EXPECT_EQ(got, "data: a\n\n");
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().kind, Error::Kind::Transfer) << chunk.error().message;
  }
}

TEST(StatusText, CanonicalReasons) {
  EXPECT_EQ(http::status_line_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_line_text(404), "404 Not Found");
  EXPECT_EQ(http::status_line_text(429), "429 Too Many Requests");
  // A code without a known reason still gets a line, with a fixed placeholder for the phrase.
  EXPECT_EQ(http::status_line_text(599), "599 <unknown status code>");
}
