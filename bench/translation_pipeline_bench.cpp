// The whole translation pipeline: loopback provider server -> HTTP -> SSE decoder -> stream channel ->
// translation task -> update channel -> event bridge -> emitter (the fake shell), started through the
// `start_translation` command body, against a plain libcurl read of the same 10,000-chunk reply.
//
// - Throughput: the server writes as fast as the reader takes; chunks per second and the wall time of the
//   pipeline against the plain read, in turns within one benchmark.
// - Latency: the server paces its chunks (10,000 at one every 100 us, and 2,000 at one every millisecond,
//   both below the pipeline's capacity, so that queueing does not hide the per-chunk cost); for each chunk
//   the time from just before the server's send() to its `chunk` event being emitted, against the time to
//   the plain reader's callback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commands/translation.hpp"
#include "plain_read.hpp"
#include "quiet_stdout.hpp"
#include "services/ai/openai_compatible.hpp"
#include "services/translation/provider_registry.hpp"
#include "stream_server.hpp"
#include "support/fake_provider_server.hpp"
#include "support/fake_shell.hpp"
#include "support/translation_fakes.hpp"

using namespace tervia;
using namespace tervia::bench;

namespace {

constexpr std::size_t kFrames = 10'000;

// The fake shell, noting when each chunk event was emitted and when the translation ended.
class TimedShell final : public testing::FakeShell {
 public:
  shell::Status emit(std::string_view event, const ojson& payload) override {
    auto status = FakeShell::emit(event, payload);
    const auto now = Clock::now();
    const auto& type = payload["type"].get_ref<const std::string&>();
    if (type == "chunk") {
      long i = piece_index(payload["data"]["content"].get_ref<const std::string&>());
      if (i >= 0 && static_cast<std::size_t>(i) < emitted_.size()) emitted_[static_cast<std::size_t>(i)] = now;
    } else if (type == "completed" || type == "failed") {
      std::lock_guard lock(mu_);
      ended_ = true;
      completed_ = type == "completed";
      cv_.notify_all();
    }
    return status;
  }

  void reset(std::size_t frames) {
    clear_records();
    emitted_.assign(frames, Clock::time_point{});
    std::lock_guard lock(mu_);
    ended_ = completed_ = false;
  }

  // Waits for `completed` or `failed`; true for `completed`.
  bool wait_end() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return completed_;
  }

  const std::vector<Clock::time_point>& emitted() const { return emitted_; }

 private:
  std::vector<Clock::time_point> emitted_;  // written by the bridge thread, read after wait_end
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool completed_ = false;
};

StreamServer& server() {
  static StreamServer* s = [] {
    testing::clear_proxy_environment();
    return new StreamServer();
  }();
  return *s;
}

struct Pipeline {
  std::shared_ptr<testing::FakeTranslationStore> store = std::make_shared<testing::FakeTranslationStore>();
  std::shared_ptr<TranslationService> service;
  TimedShell shell;

  Pipeline() {
    store->row = ActiveProviderRow{"bench", "m", server().url("/v1")};
    store->keys.clear();
    service = std::make_shared<TranslationService>(
        store, [](const ProviderConfig& c) { return ProviderRegistry::create(c); });
  }

  // One translation through the command body; false when it did not complete.
  bool translate(std::size_t frames) {
    shell.reset(frames);
    auto reply = start_translation(shell, *service,
                                   StartTranslationRequest{"The quick brown fox jumps over the lazy dog.",
                                                           LanguageMode::specified("en", "zh-CN")});
    if (!reply) return false;
    const bool ok = shell.wait_end();
    service->tasks().wait_idle();
    return ok;
  }
};

const std::string& request_body() {
  static const std::string body = [] {
    OpenAiCompatibleProvider p(ProviderConfig{"bench", "", "m", server().url("/v1")});
    return dump_json(p.translation_body(TranslationRequest{"The quick brown fox jumps over the lazy dog.", "en", "zh-CN"}));
  }();
  return body;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

std::vector<double> latencies_us(const std::vector<Clock::time_point>& written,
                                 const std::vector<Clock::time_point>& seen) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(written.size(), seen.size()); ++i)
    if (seen[i] != Clock::time_point{}) out.push_back(std::chrono::duration<double, std::micro>(seen[i] - written[i]).count());
  return out;
}

void BM_PlainCurlRead(benchmark::State& state) {
  server().set_script({kFrames, {}});
  for (auto _ : state) {
    auto read = plain_curl_read(server().url("/v1/chat/completions"), request_body());
    if (read.frames != kFrames + 1) state.SkipWithError("wrong frame count");
    server().wait_reply_written();
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainCurlRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pipeline and the plain read in turns; chunks/s is the pipeline's.
void BM_PipelineThroughput(benchmark::State& state) {
  QuietStdout quiet;
  server().set_script({kFrames, {}});
  Pipeline pipeline;
  double plain_s = 0, pipeline_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto read = plain_curl_read(server().url("/v1/chat/completions"), request_body());
    auto t1 = Clock::now();
    server().wait_reply_written();
    auto t2 = Clock::now();
    const bool ok = pipeline.translate(kFrames);
    auto t3 = Clock::now();
    server().wait_reply_written();
    if (!ok || read.frames != kFrames + 1) state.SkipWithError("translation failed");
    if (pipeline.shell.events().size() != kFrames + 2) state.SkipWithError("wrong event count");
    plain_s += std::chrono::duration<double>(t1 - t0).count();
    pipeline_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["chunks_per_s"] = static_cast<double>(kFrames) * n / pipeline_s;
  state.counters["plain_ms"] = plain_s / n * 1e3;
  state.counters["pipeline_ms"] = pipeline_s / n * 1e3;
  state.counters["wall_ratio"] = pipeline_s / plain_s;
}
BENCHMARK(BM_PipelineThroughput)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// Paced chunks: latency from the server's write to the plain reader, and to the emitted `chunk` event.
void BM_PipelineLatency(benchmark::State& state) {
  QuietStdout quiet;
  const auto interval = std::chrono::microseconds(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  server().set_script({frames, interval});
  Pipeline pipeline;
  std::vector<double> plain, piped;
  for (auto _ : state) {
    auto read = plain_curl_read(server().url("/v1/chat/completions"), request_body(), true);
    auto written = server().wait_reply_written();
    auto l = latencies_us(written, read.arrived);
    plain.insert(plain.end(), l.begin(), l.end());

    if (!pipeline.translate(frames)) state.SkipWithError("translation failed");
    written = server().wait_reply_written();
    l = latencies_us(written, pipeline.shell.emitted());
    if (l.size() != frames) state.SkipWithError("missing chunk events");
    piped.insert(piped.end(), l.begin(), l.end());
  }
  state.counters["plain_p50_us"] = percentile(plain, 0.50);
  state.counters["plain_p99_us"] = percentile(plain, 0.99);
  state.counters["pipe_p50_us"] = percentile(piped, 0.50);
  state.counters["pipe_p99_us"] = percentile(piped, 0.99);
  state.counters["added_p50_us"] = percentile(piped, 0.50) - percentile(plain, 0.50);
  state.counters["added_p99_us"] = percentile(piped, 0.99) - percentile(plain, 0.99);
}
BENCHMARK(BM_PipelineLatency)->Args({100, 10'000})->Args({1000, 2'000})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The stages on their own, to see where the pipeline's time goes.

// One `chunk` event built from an update and emitted on the fake shell (the bridge's work per chunk).
void BM_StageEmitChunkEvent(benchmark::State& state) {
  testing::FakeShell shell;
  const std::string id = "0b6b6c36-7a55-4e53-9d38-2f4f3b6a1f0e";
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto event = update_event(id, TranslationUpdate{TranslationUpdate::Chunk{seq, "w" + std::to_string(seq) + " "}});
    if (!emit_translation_event(shell, event)) state.SkipWithError("emit failed");
    if (++seq % kFrames == 0) {
      state.PauseTiming();
      shell.clear_records();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_StageEmitChunkEvent);

// The event alone, built from an update (the bridge's part of the work above).
void BM_StageBuildChunkEvent(benchmark::State& state) {
  const std::string id = "0b6b6c36-7a55-4e53-9d38-2f4f3b6a1f0e";
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto event = update_event(id, TranslationUpdate{TranslationUpdate::Chunk{seq, "w" + std::to_string(seq) + " "}});
    benchmark::DoNotOptimize(event);
    ++seq;
  }
}
BENCHMARK(BM_StageBuildChunkEvent);

// 10,000 items through one bounded channel of 100 from one thread to another (one hop of the pipeline).
void BM_StageChannelHop(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = make_channel<std::string>(kTranslationChannelCapacity);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (std::size_t i = 0; i < kFrames; ++i) tx.send("w" + std::to_string(i) + " ");
    });
    std::size_t n = 0;
    while (rx.recv().status == RecvStatus::Item) ++n;
    producer.join();
    if (n != kFrames) state.SkipWithError("lost items");
  }
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StageChannelHop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
