// Ollama chat streams: NDJSON values through `consume_ollama_event` to the stream sender.
#include "frames_pipeline.hpp"
#include "services/ai/ollama.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tervia::fuzz::check_stream<tervia::NdjsonDecoder>(
      tervia::fuzz::as_view(data, size), [](tervia::json value, tervia::StreamAnswer& acc, tervia::StreamSender& sender) {
        return tervia::consume_ollama_event(value, acc, sender);
      });
  return 0;
}
