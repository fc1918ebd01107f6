// What a broken or hostile peer can make the network readers do: a line, frame or body without end fails
// at its cap instead of filling memory; an error body is read under the token and only as far as it is
// used; a peer that trickles or never ends is ended by the timeouts and its connection released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "services/ai/claude.hpp"
#include "services/ai/exchange.hpp"
#include "services/ai/ollama.hpp"
#include "services/ai/openai_compatible.hpp"
#include "services/ai/streaming.hpp"
#include "services/translation/provider_registry.hpp"
#include "services/speech/openai_speech.hpp"
#include "services/translation/translation_service.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_provider_server.hpp"
#include "support/recording_sender.hpp"
#include "support/translation_fakes.hpp"

using namespace tervia;
using namespace tervia::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The replies below are scripted, so this text never shows up in an expected result.
const TranslationRequest kRequest{"hello", "en", "zh-CN"};
// Backstop for within(), far above the 1.5 s and 2 s bounds under test and the 3.75 s steady
// stream. Reaching it means a read that does not end, not a slow machine.
constexpr auto kBound = std::chrono::seconds(30);

// The sender is moved into the provider, while the shared stream stays with the test, so the
// events can still be read after the call has returned.
std::pair<std::unique_ptr<StreamSender>, std::shared_ptr<RecordedStream>> recording() {
  auto stream = std::make_shared<RecordedStream>();
  return {std::make_unique<RecordingSender>(stream), stream};
}

// Runs `fn` on its own thread and gives its result, or none when it has not ended within `bound`.
template <class F>
auto within(std::chrono::seconds bound, F fn) -> std::optional<decltype(fn())> {
  // The async policy forces a thread of its own. A deferred future would never become ready in
  // wait_for, as it runs only when get() asks for it.
  auto future = std::async(std::launch::async, std::move(fn));
  if (future.wait_for(bound) != std::future_status::ready) {
    // Leave the thread to the server's teardown, which ends every connection it serves.
    static std::vector<std::future<decltype(fn())>> abandoned;
    // The destructor of a future from std::async waits for its thread, so dropping this one here
    // would block past the bound. The static vector keeps it alive beyond this return.
    abandoned.push_back(std::move(future));
    return std::nullopt;
  }
  // An exception thrown by `fn` comes out here, on the test's own thread.
  return future.get();
}

// Builds a reply that sends `head_chunk` once and then `piece` over and over. With no interval set
// the pieces come without a planned pause; callers that want a trickle set endless_interval on the
// result.
ScriptedResponse endless(int status, std::string content_type, std::string head_chunk, std::string piece) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.chunks = {std::move(head_chunk)};
  r.endless = std::move(piece);
  return r;
}

}  // namespace

TEST(StreamCaps, DecodersFailALineOrFrameBeyondTheirCap) {
  // The message names the cap and not the length reached, so it is the same for every line that is
  // too long.
  const std::string line_error = "流式响应行过长: 超过 8 字节";
  {
    LineDecoder d(8);
    EXPECT_TRUE(d.push("12345678\n"));  // exactly the cap
    auto r = d.push("123456789");         // over it, still without its end
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AIError::parse(line_error));
  }
  {
    // The second line is complete when it is looked at, yet its 9 bytes still fail. The cap
    // therefore does not depend on how the network splits the bytes into chunks.
    LineDecoder d(8);
    auto r = d.push("ok\n123456789\n");  // over it within one chunk
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AIError::parse(line_error));
  }
  {
    // Seven digits and the CR make exactly 8 bytes, so the first push just fits. The LF then
    // completes the CRLF that was split over two chunks.
    LineDecoder d(8);
    EXPECT_TRUE(d.push("1234567\r"));  // the CR counts until the LF shows it is a line end
    EXPECT_TRUE(d.push("\n"));
  }
  {
    // The line cap is 64 and the frame cap 8, so these short lines can fail only as a frame. In
    // the second push 4 + 1 + 4 = 9 bytes are over the cap, and the error comes before the blank
    // line that would end the frame.
    SseDecoder d(64, 8);
    EXPECT_TRUE(d.push("data: 123\ndata: 1234\n\n"));  // "123\n1234": 8 bytes joined
    auto r = d.push("data: 1234\ndata: 1234\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AIError::parse("流式响应数据帧过长: 超过 8 字节"));
  }
  {
    // The 12 bytes are valid JSON without an LF. The error is the line cap's, so the length is
    // checked without waiting for a line to parse.
    NdjsonDecoder d(8);
    auto r = d.push("{\"a\":\"long\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AIError::parse(line_error));
  }
  // Pins the texts for the real cap, 16 * 1024 * 1024 = 16777216 bytes; display() puts the prefix
  // of the error kind in front.
  EXPECT_EQ(stream_line_too_long_text(kMaxStreamLineBytes), "流式响应行过长: 超过 16777216 字节");
  EXPECT_EQ(AIError::parse(stream_line_too_long_text(kMaxStreamLineBytes)).display(),
            "解析错误: 流式响应行过长: 超过 16777216 字节");
}

TEST(StreamCaps, EndlessLinesAndFramesFailEachProviderKindAndCloseTheConnection) {
  struct Case {
    const char* name;
    ProviderConfig config;
    ScriptedResponse reply;
    std::string error;
  };
  // One server serves all cases, so its count of closed connections adds up from case to case.
  FakeProviderServer server;
  const std::string line = "解析错误: " + stream_line_too_long_text(kMaxStreamLineBytes);
  const std::string frame = "解析错误: " + stream_frame_too_long_text(kMaxStreamFrameBytes);
  const std::string mib(1 << 20, 'x');
  // For the line cases the head opens a line that never ends, and the sixteenth 1 MiB piece takes
  // it past 16 MiB. In the frame case each data line does end, 6 bytes over 1 MiB before its LF,
  // and no blank line follows, so only the joined frame grows.
  std::vector<Case> cases = {
      {"openai line", {"custom", "sk", "m", server.url("/v1")},
       endless(200, "text/event-stream", "data: {\"choices\":", mib), line},
      {"openai frame", {"custom", "sk", "m", server.url("/v1")},
       endless(200, "text/event-stream", "", "data: " + mib + "\n"), frame},
      {"claude line", {"claude", "sk", "m", server.url("/v1/messages")},
       endless(200, "text/event-stream", "event: content_block_delta\ndata: ", mib), line},
      {"ollama line", {"ollama", "", "m", server.url("/api/chat")},
       endless(200, "application/x-ndjson", "{\"message\":{\"content\":\"", mib), line},
  };
  std::size_t closed = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_default(c.reply);
    auto provider = ProviderRegistry::create(c.config);
    auto [sender, stream] = recording();
    // The sender is a move-only unique_ptr: the init capture moves it into the closure, and
    // `mutable` lets the body move it on into the provider.
    auto result = within(kBound, [&, s = std::move(sender)]() mutable {
      return provider->translate_stream(kRequest, std::move(s), {});
    });
    ASSERT_TRUE(result.has_value()) << "the stream was still read after its cap";
    // Two layers are unwrapped here: the optional tells whether the call ended in time, the result
    // inside it whether the translation failed.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), c.error);
    EXPECT_TRUE(stream->snapshot().empty());
    // Case n waits for n closed connections, which holds because each case makes one request on a
    // connection of its own.
    EXPECT_TRUE(server.wait_connections_closed(++closed));
  }
}

TEST(ErrorBody, AnEndlessErrorBodyIsReadOnlyAsFarAsTheErrorTextUsesIt) {
  FakeProviderServer server;
  // Pieces of 64 KiB follow the readable start, so the start of the error text can be told from
  // the filler.
  server.set_default(endless(500, "text/plain", "quota exceeded ", std::string(64 * 1024, 'x')));
  OpenAiCompatibleProvider provider({"custom", "sk", "m", server.url("/v1")});
  auto [sender, stream] = recording();
  auto result = within(kBound, [&, s = std::move(sender)]() mutable {
    return provider.translate_stream(kRequest, std::move(s), {});
  });
  ASSERT_TRUE(result.has_value()) << "the error body was read to its end";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, AIError::Kind::Request);
  EXPECT_THAT(result->error().text, StartsWith("HTTP 500 Internal Server Error: quota exceeded xxx"));
  // The 64 spare bytes leave room for the status prefix "HTTP 500 Internal Server Error: ", which
  // is 32 bytes long and comes on top of the body's share.
  EXPECT_LE(result->error().text.size(), kErrorBodyMaxBytes + 64);
  EXPECT_TRUE(server.wait_connections_closed(1));
}

TEST(ErrorBody, TheTokenEndsTheReadOfAnErrorBody) {
  FakeProviderServer server;
  ScriptedResponse reply = ScriptedResponse::text(503, "");
  reply.chunks = {"busy, ", "try later"};
  reply.step_chunks = true;  // the second piece is held back
  server.set_default(reply);
  OpenAiCompatibleProvider provider({"custom", "sk", "m", server.url("/v1")});
  // Lets the first piece out in advance; the second waits for another release, so the body stays
  // open while the client reads.
  server.release_chunks(1);
  std::stop_source stop;
  auto [sender, stream] = recording();
  // Started directly and not through within(), because the test has to act while the call is still
  // running.
  auto pending = std::async(std::launch::async, [&, s = std::move(sender)]() mutable {
    return provider.translate_stream(kRequest, std::move(s), stop.get_token());
  });
  // The stop must come after the reply has begun. Sent earlier, it could end the request before
  // there was an error body to read.
  ASSERT_TRUE(server.wait_chunks_written(1));
  stop.request_stop();
  const bool ended = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Must come before the assertion. If the cancel had no effect, the held piece would keep the
  // call running, and the destructor of `pending` would then block the failing test.
  server.release_chunks(1);
  ASSERT_TRUE(ended) << "a cancel did not end the read of the error body";
  auto result = pending.get();
  ASSERT_FALSE(result);
  // The status 503 was already known, but the cancel takes precedence over the HTTP error.
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(result.error().text, kRequestCancelledText);
}

TEST(SpeechCap, AnAnswerBeyondTheCapFailsAsTooLarge) {
  FakeProviderServer server;
  const SpeechProviderConfig config{"custom", "sk", "tts-1", "alloy", "mp3", server.base_url()};
  {
    SCOPED_TRACE("endless body");
    // The head opens the audio string and nothing closes it, so the answer never becomes complete
    // JSON and only the size cap can give this error.
    server.set_default(endless(200, "application/json", "{\"choices\":[{\"message\":{\"audio\":{\"data\":\"",
                               std::string(1 << 20, 'A')));
    auto out = within(kBound, [&] { return synthesize_openai_speech(config, "hi"); });
    ASSERT_TRUE(out.has_value()) << "the answer was read past its cap";
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->error, std::string(kSpeechTooLargeText));
    EXPECT_FALSE(out->audio);
    EXPECT_FALSE(out->response_json);
    EXPECT_TRUE(server.wait_connections_closed(1));
  }
  {
    SCOPED_TRACE("declared length");
    auto reply = ScriptedResponse::json(200, "{}");
    reply.framing = ScriptedResponse::Framing::ContentLength;
    // The declared length is one byte over the cap while the body holds just the two bytes "{}".
    // The error thus rests on the header and not on counted bytes.
    reply.declared_length = kSpeechMaxBodyBytes + 1;
    reply.close_mid_stream = true;
    server.set_default(reply);
    auto out = synthesize_openai_speech(config, "hi");
    EXPECT_EQ(out.error, std::string(kSpeechTooLargeText));
    EXPECT_EQ(out.status, 200);
  }
}

TEST(SlowPeers, ATricklingSpeechAnswerEndsAtTheClientsOverallBoundAndIsReleased) {
  FakeProviderServer server;
  auto reply = endless(200, "application/json", "{", " ");
  // One byte every 20 ms is about 75 bytes within the 1.5 s bound, so the size cap plays no part
  // here.
  reply.endless_interval = std::chrono::milliseconds(20);
  server.set_default(reply);
  const SpeechProviderConfig config{"custom", "sk", "tts-1", "alloy", "mp3", server.base_url()};
  // Bytes keep coming, so only the overall bound (here small in place of its minutes) ends the body.
  auto out = within(kBound, [&] {
    return synthesize_openai_speech(config, "hi", {},
                                    http::ClientOptions{std::chrono::milliseconds(1500), std::chrono::seconds(20)});
  });
  ASSERT_TRUE(out.has_value());
  // A body that cannot be read to its end counts as empty: for a 2xx answer, not JSON.
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->error, "响应不是有效 JSON，无法提取音频");
  EXPECT_TRUE(server.wait_connections_closed(1));
}

// A provider's stall bound (here small in place of its 30 or 60 s) ends a reply that stops coming, not
// one that keeps coming for longer than the bound.
TEST(SlowPeers, AStreamLongerThanTheStallBoundCompletesAndAStalledOneTimesOut) {
  // The steady stream pauses 150 ms between pieces, well under this bound, yet runs longer than it
  // in total. That tells a limit on silence from a limit on the whole transfer.
  constexpr auto kStall = std::chrono::milliseconds(2000);
  const auto options = http::streaming_options(kStall);
  // `make` is a factory because the address is known only once each half has started its own
  // server. `stalled_error` is compared as a prefix, since the transport's text goes on with a
  // measured time.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<AIProvider>(const std::string& base)> make;
    std::string content_type;
    std::string piece;
    std::string stalled_error;
  };
  const std::vector<Case> cases = {
      {"openai",
       [&](const std::string& base) {
         return std::make_unique<OpenAiCompatibleProvider>(ProviderConfig{"custom", "sk", "m", base + "/v1"}, options);
       },
       "text/event-stream", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
       "请求失败: 操作超时: No data received for 2000 milliseconds after "},
      {"ollama",
       [&](const std::string& base) {
         return std::make_unique<OllamaProvider>(ProviderConfig{"ollama", "", "m", base + "/api/chat"}, options);
       },
       "application/x-ndjson", "{\"message\":{\"content\":\"x\"}}\n", "请求超时: Ollama 请求超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeProviderServer server;
      ScriptedResponse steady;
      steady.headers = {{"Content-Type", c.content_type}};
      // 25 pieces at 150 ms give 3750 ms. None of them marks the end of the answer, so the end of
      // the body is what completes the stream.
      steady.chunks.assign(25, c.piece);
      steady.chunk_interval = std::chrono::milliseconds(150);  // 3.75 s in all
      server.set_default(steady);
      auto provider = c.make(server.base_url());
      auto [sender, stream] = recording();
      const auto start = std::chrono::steady_clock::now();
      auto result = within(kBound, [&, s = std::move(sender)]() mutable {
        return provider->translate_stream(kRequest, std::move(s), {});
      });
      ASSERT_TRUE(result.has_value());
      ASSERT_TRUE(*result) << result->error().display();
      // Without this check a reply that arrived too fast would pass without having tested the
      // bound.
      EXPECT_GT(std::chrono::steady_clock::now() - start, kStall);
      const auto events = stream->snapshot();
      ASSERT_FALSE(events.empty());
      EXPECT_TRUE(events.back().is_completed());
      EXPECT_EQ(events.back().text, std::string(25, 'x'));
    }
    {
      FakeProviderServer server;
      ScriptedResponse stalled;
      stalled.headers = {{"Content-Type", c.content_type}};
      stalled.chunks = {c.piece, c.piece};
      stalled.step_chunks = true;  // the second piece never comes
      server.set_default(stalled);
      server.release_chunks(1);
      auto provider = c.make(server.base_url());
      auto [sender, stream] = recording();
      auto result = within(kBound, [&, s = std::move(sender)]() mutable {
        return provider->translate_stream(kRequest, std::move(s), {});
      });
      ASSERT_TRUE(result.has_value());
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().display().rfind(c.stalled_error, 0), 0u) << result->error().display();
      // The one piece that arrived stays delivered, and no Completed follows it.
      EXPECT_EQ(stream->snapshot().size(), 1u);
    }
  }
}

TEST(SlowPeers, AStreamThatNeverEndsIsEndedByTheTranslationTimeoutAndReleased) {
  FakeProviderServer server;
  // After one real delta come only SSE comments. They keep the connection busy and each ends with
  // a blank line, so neither silence nor a growing line or frame can stop the stream.
  auto reply = endless(200, "text/event-stream",
                       "data: {\"choices\":[{\"delta\":{\"content\":\"early\"}}]}\n\n", ": keep-alive\n\n");
  reply.endless_interval = std::chrono::milliseconds(20);
  server.set_default(reply);
  const std::string url = server.url("/v1");
  auto store = std::make_shared<FakeTranslationStore>();
  // The factory replaces the base URL of the config it is given with the server's, captured by
  // value. The last argument is the translation timeout, 1.5 s here.
  TranslationService service(
      store,
      [url](const ProviderConfig& config) {
        ProviderConfig c = config;
        c.base_url = url;
        return ProviderRegistry::create(c);
      },
      std::chrono::milliseconds(1500));
  auto pending = service.start("hello", LanguageMode::auto_("zh-CN", "en"));
  ASSERT_TRUE(pending) << pending.error().display();
  auto started = service.activate(std::move(*pending));
  auto updates = within(kBound, [&] { return drain_updates(started.updates); });
  ASSERT_TRUE(updates.has_value());
  EXPECT_THAT(describe(*updates), ElementsAre("chunk 1 early", "failed 2 TRANSLATION_TIMEOUT 翻译请求超时，请重试"));
  // The failed update can reach the reader before the task has finished, so the test waits for
  // idle before it looks at is_active() and the connection.
  EXPECT_TRUE(test::returns_within([&] { service.tasks().wait_idle(); }));
  EXPECT_FALSE(service.is_active());
  EXPECT_TRUE(server.wait_connections_closed(1));
}
