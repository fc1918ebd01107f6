// The provider's streaming path: SSE decoding throughput, and the cost per chunk from the socket to the
// provider's stream sender for a loopback reply of 10,000 small SSE chunks, against a plain libcurl read of
// the same reply in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plain_read.hpp"
#include "services/ai/openai_compatible.hpp"
#include "services/ai/streaming.hpp"
#include "stream_server.hpp"
#include "support/fake_provider_server.hpp"

using namespace tervia;
using namespace tervia::bench;

namespace {

constexpr std::size_t kFrames = 10'000;

// Counts what the provider hands on; never refuses.
class CountingSender final : public StreamSender {
 public:
  bool send(StreamEvent event) override {
    if (event.is_delta()) ++deltas;
    else completed = true;
    bytes += event.text.size();
    return true;
  }
  std::size_t deltas = 0;
  std::size_t bytes = 0;
  bool completed = false;
};

StreamServer& server() {
  static StreamServer* s = [] {
    testing::clear_proxy_environment();
    return new StreamServer();
  }();
  return *s;
}

const OpenAiCompatibleProvider& provider() {
  static OpenAiCompatibleProvider p(ProviderConfig{"bench", "", "m", server().url("/v1")});
  return p;
}

const TranslationRequest kRequest{"The quick brown fox jumps over the lazy dog.", "en", "zh-CN"};

// The body the provider sends, so that both readers send the same request.
const std::string& request_body() {
  static const std::string body = dump_json(provider().translation_body(kRequest));
  return body;
}

std::vector<std::string> split(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

// SSE decoding alone: the reply body cut into chunks of the given size.
void BM_SseDecoder(benchmark::State& state) {
  const std::string body = StreamServer::body_text(kFrames);
  const auto chunks = split(body, static_cast<std::size_t>(state.range(0)));
  std::size_t frames = 0;
  for (auto _ : state) {
    SseDecoder decoder;
    frames = 0;
    for (const auto& c : chunks) {
      auto out = decoder.push(c);
      if (!out) state.SkipWithError("decode failed");
      frames += out->size();
    }
    frames += decoder.finish()->size();
    benchmark::DoNotOptimize(frames);
  }
  if (frames != kFrames + 1) state.SkipWithError("wrong frame count");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SseDecoder)->Arg(16)->Arg(64)->Arg(1024)->Arg(16384);

// Decoding plus the per-frame handling of the OpenAI-compatible kind (JSON, piece extraction, send).
void BM_SseDecodeAndConsume(benchmark::State& state) {
  const std::string body = StreamServer::body_text(kFrames);
  const auto chunks = split(body, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SseDecoder decoder;
    CountingSender sender;
    StreamAnswer accumulated;
    for (const auto& c : chunks) {
      auto frames = decoder.push(c);
      for (auto& frame : *frames)
        if (!consume_openai_event(std::move(frame), accumulated, sender)) state.SkipWithError("consume failed");
    }
    if (sender.deltas != kFrames) state.SkipWithError("wrong piece count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SseDecodeAndConsume)->Arg(64)->Arg(16384);

void set_stream_counters(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The baseline: libcurl reads the 10,000-chunk reply and throws the bytes away.
void BM_PlainCurlRead(benchmark::State& state) {
  server().set_script({kFrames, {}});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto read = plain_curl_read(server().url("/v1/chat/completions"), request_body());
    if (read.frames != kFrames + 1) state.SkipWithError("wrong frame count");
    bytes = read.bytes;
    server().wait_reply_written();
  }
  set_stream_counters(state, bytes);
}
BENCHMARK(BM_PlainCurlRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The provider: HTTP layer, SSE decoder, JSON chunks, accumulated answer, Delta sends, final Completed.
void BM_ProviderStream(benchmark::State& state) {
  server().set_script({kFrames, {}});
  const std::size_t bytes = StreamServer::body_text(kFrames).size();
  for (auto _ : state) {
    auto sender = std::make_unique<CountingSender>();
    CountingSender* seen = sender.get();
    auto r = provider().translate_stream(kRequest, std::move(sender), {});
    if (!r || seen->deltas != kFrames || !seen->completed) state.SkipWithError("stream failed");
    server().wait_reply_written();
  }
  set_stream_counters(state, bytes);
}
BENCHMARK(BM_ProviderStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both readers in turns within one benchmark: the ratio of their total times is the figure to watch.
void BM_ProviderVsPlain(benchmark::State& state) {
  server().set_script({kFrames, {}});
  double plain_s = 0, provider_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto read = plain_curl_read(server().url("/v1/chat/completions"), request_body());
    auto t1 = Clock::now();
    server().wait_reply_written();
    auto t2 = Clock::now();
    auto r = provider().translate_stream(kRequest, std::make_unique<CountingSender>(), {});
    auto t3 = Clock::now();
    server().wait_reply_written();
    if (!r || read.frames != kFrames + 1) state.SkipWithError("stream failed");
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    provider_s += std::chrono::duration<double>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain_s / n * 1e3;
  state.counters["provider_ms"] = provider_s / n * 1e3;
  state.counters["ratio"] = provider_s / plain_s;
}
BENCHMARK(BM_ProviderVsPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
