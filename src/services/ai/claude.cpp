/*
 * Translates text through the Anthropic Messages API as a stream of events, and tests the
 * configured endpoint with a small request. Both paths check the credentials first and build their
 * HTTP request in the same place. While streaming, each decoded frame goes through one function
 * that adds its text to a bounded answer and forwards it to the receiver; after the exchange
 * succeeds, the whole answer follows as the completed event.
 */
#include "services/ai/claude.hpp"

#include "config/prompts.hpp"
#include "services/ai/exchange.hpp"
#include "services/ai/streaming.hpp"
#include "services/ai/provider_settings.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

// Returning an error hands it to the exchange that calls this for each frame; frames without text
// are skipped as success.
Expected<void, AIError> consume_anthropic_event(std::string frame, StreamAnswer& accumulated, StreamSender& sender) {
  const json value = TRY(parse_sse_json(frame));
  if (!value.is_object()) return {};
  auto type = value.find("type");
  // An error event carries no delta, so it is checked first; otherwise it would pass as a frame
  // without text.
  if (type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "error") {
    auto error = value.find("error");
    if (error != value.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string())
        return unexpected(AIError::request(message->get<std::string>()));
    }
    return unexpected(AIError::request("Anthropic 服务返回错误"));
  }
  // The text is recognised by its shape, not by the event type: a message_delta with only a
  // stop_reason has a delta but no text, and is skipped.
  auto delta = value.find("delta");
  if (delta == value.end() || !delta->is_object()) return {};
  auto text = delta->find("text");
  if (text == delta->end() || !text->is_string() || text->get_ref<const std::string&>().empty()) return {};
  std::string piece = text->get<std::string>();
  // The bound is checked before sending, so the receiver never gets a piece that the answer
  // refused.
  TRY(accumulated.append(piece));
  if (!sender.send(StreamEvent::delta(std::move(piece))))
    return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
  return {};
}

ClaudeProvider::ClaudeProvider(const ProviderConfig& config, http::ClientOptions client)
    : client_(http::Client::with_options_or_default(client)) {
  api_key_ = trim(config.api_key);
  model_ = value_or_default(config.model, kClaudeDefaultModel);
  // A base URL that is blank after trimming counts as unset. A given one is used as the full
  // endpoint; no path is appended.
  std::string base = config.base_url ? trim(*config.base_url) : std::string();
  endpoint_ = base.empty() ? std::string(kAnthropicMessagesUrl) : base;
}

// A local endpoint may run without a key; any other needs one.
bool ClaudeProvider::credentials_are_valid() const {
  return !api_key_.empty() || is_local_url(std::string_view(endpoint_));
}

// max_tokens limits the reply in tokens on the server's side, apart from the character bound that
// StreamAnswer applies here.
json ClaudeProvider::translation_body(const TranslationRequest& request) const {
  return json{
      {"max_tokens", 4096},
      {"messages", json::array({json{
                       {"content", build_user_prompt(request.source_lang, request.target_lang, request.text)},
                       {"role", "user"}}})},
      {"model", model_},
      {"stream", true},
      {"system", SYSTEM_PROMPT},
  };
}

json ClaudeProvider::test_body() const {
  return json{
      {"max_tokens", 100},
      {"messages", json::array({json{{"content", "Hello"}, {"role", "user"}}})},
      {"model", model_},
  };
}

http::Request ClaudeProvider::make_request(json body) const {
  http::Request request = json_post(endpoint_, dump_json(body));
  request.header("anthropic-version", std::string(kAnthropicVersion));
  request.header("Content-Type", "application/json");
  // Without a key, as a local endpoint allows, the header is left out rather than sent empty.
  if (!api_key_.empty()) request.header("x-api-key", api_key_, true);
  return request;
}

Expected<void, AIError> ClaudeProvider::translate_stream(TranslationRequest request,
                                                         std::unique_ptr<StreamSender> sender,
                                                         std::stop_token token) const {
  if (!credentials_are_valid()) return unexpected(AIError::invalid_api_key("Claude API Key 未设置"));
  SseDecoder decoder;
  StreamAnswer accumulated;
  // The callback holds references to accumulated and sender, which live only until this method
  // returns.
  TRY(stream_exchange(
      client_, make_request(translation_body(request)), token, decoder,
      [&](std::string frame) { return consume_anthropic_event(std::move(frame), accumulated, *sender); },
      request_error));
  if (!sender->send(StreamEvent::completed(accumulated.take())))
    return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
  return {};
}

ApiTestResponse ClaudeProvider::test_api() const {
  if (!credentials_are_valid()) {
    ApiTestResponse out;
    out.error = "API Key 未设置";
    out.provider = "claude";
    out.model = model_;
    return out;
  }
  // The payload is taken from the body before the body is moved into the request.
  json body = test_body();
  ojson payload = payload_of(body);
  return test_exchange(client_, make_request(std::move(body)), std::move(payload), "claude", model_,
                       [](const http::Error& e) { return e.message; });
}

}  // namespace tervia
