// One speech exchange over loopback with audio answers of growing size (read whole, parsed, copied out),
// and the audio lookup on an already parsed answer.
#include <benchmark/benchmark.h>

#include <string>

#include "services/speech/openai_speech.hpp"
#include "support/fake_provider_server.hpp"

using namespace tervia;

namespace {

// Builds an answer with its audio at choices[0].message.audio.data. `bytes` counts base64
// characters, not decoded audio: 1 << 20 of them stand for 786,432 bytes. 'Q' is in the base64
// alphabet, so the filler stays valid at these sizes.
std::string audio_answer(std::size_t bytes) {
  return dump_json(json{{"choices", json::array({json{{"message", json{{"audio", json{{"data", std::string(bytes, 'Q')}}}}}}})}});
}

void BM_SpeechExchange(benchmark::State& state) {
  testing::clear_proxy_environment();
  testing::FakeProviderServer server;
  // Built once, before the loop, so making a multi-megabyte answer is not timed.
  server.set_default(testing::ScriptedResponse::json(200, audio_answer(static_cast<std::size_t>(state.range(0)))));
  const SpeechProviderConfig config{"custom", "sk-bench", "tts-1", "alloy", "wav", server.base_url()};
  for (auto _ : state) {
    auto debug = synthesize_openai_speech(config, "你好，这是一条语音合成连通性测试。");
    if (!debug.success) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(debug.audio);
  }
  // Counts the audio text alone; the JSON around it and the request are left out of the
  // throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SpeechExchange)->Arg(16 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_ExtractAudio(benchmark::State& state) {
  // Parsed outside the loop, so the timing covers the lookup without the parse.
  const json parsed = json::parse(audio_answer(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(extract_audio_base64(parsed));
}
BENCHMARK(BM_ExtractAudio)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
