#pragma once
// The provider kind for the Anthropic messages API, streamed as server-sent events.
#include <string>
#include <string_view>

#include "services/ai/answer.hpp"
#include "services/ai/provider.hpp"
#include "services/http/http_client.hpp"
#include "utils/json.hpp"

namespace tervia {

inline constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kClaudeDefaultModel = "claude-3-5-haiku-latest";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Handles one event: fails on type "error", appends and sends a non-empty delta text.
Expected<void, AIError> consume_anthropic_event(std::string frame, StreamAnswer& accumulated, StreamSender& sender);

// How long the reply may keep the client waiting: for its head, and then between two pieces of it.
inline constexpr std::chrono::milliseconds kClaudeStallTimeout{30'000};

class ClaudeProvider final : public AIProvider {
 public:
  explicit ClaudeProvider(const ProviderConfig& config,
                          http::ClientOptions client = http::streaming_options(kClaudeStallTimeout));

  bool credentials_are_valid() const;
  Expected<void, AIError> translate_stream(TranslationRequest request, std::unique_ptr<StreamSender> sender,
                                           std::stop_token token) const override;
  ApiTestResponse test_api() const override;

  json translation_body(const TranslationRequest& request) const;
  json test_body() const;
  http::Request make_request(json body) const;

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
