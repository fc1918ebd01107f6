#pragma once
// The contract between the translation engine and the language-model services: the records that cross it
// and the provider interface with its three kinds (OpenAI-compatible, Claude, Ollama).
//
// Operations are blocking calls meant to run on their own thread (the provider stream task). Cancellation
// is a std::stop_token: firing it ends a pending wait for the reply head or a body chunk promptly (the
// HTTP layer wakes its poll), and the call returns AIError::cancelled("请求已取消"). Abandoning a running
// operation (e.g. on a service timeout) is done the same way: fire a token the operation watches.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

// What a provider is built from. `base_url` absent or blank means the kind's default endpoint.
struct ProviderConfig {
  std::string provider;
  std::string api_key;
  std::string model;
  std::optional<std::string> base_url;
};

struct TranslationRequest {
  std::string text;
  std::string source_lang;
  std::string target_lang;
};

// The system prompt and the request's user prompt as the two messages of a chat body.
json chat_messages(const TranslationRequest& request);

// One item a provider sends on the stream channel. Delta pieces are never empty; Completed is sent at
// most once, last, and only when the stream ended without failure.
struct StreamEvent {
  enum class Kind { Delta, Completed };
  Kind kind = Kind::Delta;
  std::string text;

  static StreamEvent delta(std::string text) { return {Kind::Delta, std::move(text)}; }
  static StreamEvent completed(std::string text) { return {Kind::Completed, std::move(text)}; }
  bool is_delta() const noexcept { return kind == Kind::Delta; }
  bool is_completed() const noexcept { return kind == Kind::Completed; }
  bool operator==(const StreamEvent&) const = default;
};

// The sending half of the stream channel, as the provider sees it. `send` waits while the channel is
// full and returns false once the receiving side is gone (the event is then dropped). It is not raced
// against the request's token: an owner that abandons the stream closes the receiving side, which must
// wake a waiting send. Destroying the sender releases it (the channel closes when no sender remains).
class StreamSender {
 public:
  virtual ~StreamSender() = default;
  virtual bool send(StreamEvent event) = 0;
};

// The failure of a provider operation. Text form: the variant's fixed prefix followed by the text.
struct AIError {
  enum class Kind { Request, Parse, InvalidApiKey, ServiceUnavailable, Timeout, Cancelled };
  Kind kind = Kind::Request;
  std::string text;

  static AIError request(std::string t) { return {Kind::Request, std::move(t)}; }
  static AIError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static AIError invalid_api_key(std::string t) { return {Kind::InvalidApiKey, std::move(t)}; }
  static AIError service_unavailable(std::string t) { return {Kind::ServiceUnavailable, std::move(t)}; }
  static AIError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static AIError cancelled(std::string t) { return {Kind::Cancelled, std::move(t)}; }

  static std::string_view prefix(Kind kind) noexcept;
  // Prefix plus text, e.g. "请求失败: HTTP 500 Internal Server Error: ...".
  std::string display() const;
  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool operator==(const AIError&) const = default;
};

inline constexpr std::string_view kRequestCancelledText = "请求已取消";
inline constexpr std::string_view kReceiverClosedText = "结果接收端已关闭";

// The outcome of one connection test; written to JSON in field order, absent values as null.
struct ApiTestResponse {
  bool success = false;
  std::uint16_t status_code = 0;
  std::uint64_t response_time_ms = 0;
  ojson raw_response = nullptr;     // the reply body as JSON; null when none or not JSON
  ojson request_payload = nullptr;  // what the test sent; null when nothing was sent
  std::optional<std::string> error;
  std::string provider;
  std::string model;

  ojson to_json() const;
};

// A provider speaks one protocol kind to one endpoint with one key and one model. Objects are immutable
// after construction and may be used from any thread.
class AIProvider {
 public:
  virtual ~AIProvider() = default;

  // Streams one translation into `sender`: Delta pieces as they arrive, then one Completed. Blocks until
  // the stream ends, fails, or `token` fires while waiting on the network. The sender is released when
  // the call returns.
  virtual Expected<void, AIError> translate_stream(TranslationRequest request,
                                                   std::unique_ptr<StreamSender> sender,
                                                   std::stop_token token) const = 0;

  // One small request to check the settings; never fails, every failure is inside the record.
  virtual ApiTestResponse test_api() const = 0;
};

}  // namespace tervia
