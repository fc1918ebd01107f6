#pragma once
// The provider kind for OpenAI-style chat completions streamed as server-sent events: every preset but
// "claude" and "ollama", and every custom profile.
#include <optional>
#include <string>
#include <string_view>

#include "services/ai/answer.hpp"
#include "services/ai/provider.hpp"
#include "services/http/http_client.hpp"
#include "utils/json.hpp"

namespace tervia {

inline constexpr std::string_view kOpenAiChatCompletionsUrl = "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-4.1-mini";

// The complete chat-completions endpoint for a base URL (shared with the speech request).
std::string normalize_chat_completions_url(std::string_view base_url);

// Sets "thinking" to {"type":"disabled"} when the flag is set.
void apply_capabilities(bool thinking_off, json& body);

// The text piece a stream chunk carries, if any.
std::optional<std::string> extract_stream_choice_text(const json& chunk);

// Handles one data frame: skips "[DONE]", fails on "error", appends and sends a non-empty piece.
Expected<void, AIError> consume_openai_event(std::string frame, StreamAnswer& accumulated, StreamSender& sender);

// How long the reply may keep the client waiting: for its head, and then between two pieces of it.
inline constexpr std::chrono::milliseconds kOpenAiStallTimeout{30'000};

class OpenAiCompatibleProvider final : public AIProvider {
 public:
  explicit OpenAiCompatibleProvider(const ProviderConfig& config,
                                    http::ClientOptions client = http::streaming_options(kOpenAiStallTimeout));

  bool credentials_are_valid() const;
  Expected<void, AIError> translate_stream(TranslationRequest request, std::unique_ptr<StreamSender> sender,
                                           std::stop_token token) const override;
  ApiTestResponse test_api() const override;

  json translation_body(const TranslationRequest& request) const;
  json test_body() const;
  http::Request make_request(json body) const;

  const std::string& provider_id() const noexcept { return provider_id_; }
  const std::string& api_key() const noexcept { return api_key_; }
  const std::string& model() const noexcept { return model_; }
  const std::string& endpoint() const noexcept { return endpoint_; }
  bool thinking_off() const noexcept { return thinking_off_; }

 private:
  std::string provider_id_;
  std::string api_key_;
  std::string model_;
  std::string endpoint_;
  http::Client client_;
  bool thinking_off_ = false;
};

}  // namespace tervia
