// The speech answer: JSON parsing and the audio lookup.
#include "fuzz_support.hpp"
#include "services/speech/openai_speech.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tervia::parse_json(tervia::fuzz::as_view(data, size));
  if (!parsed) return 0;
  if (auto audio = tervia::extract_audio_base64(*parsed)) (void)audio->size();
  return 0;
}
