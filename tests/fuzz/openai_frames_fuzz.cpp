// OpenAI-style chat-completion streams: SSE frames through `consume_openai_event` to the stream sender.
#include "frames_pipeline.hpp"
#include "services/ai/openai_compatible.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tervia::fuzz::check_stream<tervia::SseDecoder>(
      tervia::fuzz::as_view(data, size), [](std::string frame, tervia::StreamAnswer& acc, tervia::StreamSender& sender) {
        return tervia::consume_openai_event(std::move(frame), acc, sender);
      });
  return 0;
}
