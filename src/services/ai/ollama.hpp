#pragma once
// The provider kind for a local Ollama server: chat streamed as newline-delimited JSON; the connection
// test lists the installed models.
#include <string>
#include <string_view>

#include "services/ai/answer.hpp"
#include "services/ai/provider.hpp"
#include "services/http/http_client.hpp"
#include "utils/json.hpp"

namespace tervia {

inline constexpr std::string_view kOllamaChatUrl = "http://localhost:11434/api/chat";
inline constexpr std::string_view kOllamaDefaultModel = "llama3.2";

// Handles one stream value: fails on a string "error", appends and sends a non-empty message content.
Expected<void, AIError> consume_ollama_event(const json& value, StreamAnswer& accumulated, StreamSender& sender);

// Connection failures become ServiceUnavailable, timeouts Timeout, the rest Request.
AIError map_request_error(const http::Error& error);

// The tags address derived from the chat address, by text.
std::string ollama_tags_url(std::string_view endpoint);

// How long the reply may keep the client waiting: for its head, and then between two pieces of it.
inline constexpr std::chrono::milliseconds kOllamaStallTimeout{60'000};

class OllamaProvider final : public AIProvider {
 public:
  explicit OllamaProvider(const ProviderConfig& config,
                          http::ClientOptions client = http::streaming_options(kOllamaStallTimeout));

  Expected<void, AIError> translate_stream(TranslationRequest request, std::unique_ptr<StreamSender> sender,
                                           std::stop_token token) const override;
  ApiTestResponse test_api() const override;

  json translation_body(const TranslationRequest& request) const;

  const std::string& api_key() const noexcept { return api_key_; }
  const std::string& model() const noexcept { return model_; }
  const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  std::string api_key_;
  std::string model_;
  std::string endpoint_;
  http::Client client_;
};

}  // namespace tervia
