/*
 * Runs a translation as a POST whose reply is decoded value by value; one function both
 * accumulates each piece and sends it on as a delta. Once the stream has ended without failure,
 * the accumulated text goes out as the Completed event. The connection test instead sends a GET to
 * an address derived from the chat endpoint. Both use the same client and the same mapping of
 * transport errors, and both work without a key.
 */
#include "services/ai/ollama.hpp"

#include "services/ai/exchange.hpp"
#include "services/ai/streaming.hpp"
#include "services/ai/provider_settings.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Expected<void, AIError> consume_ollama_event(const json& value, StreamAnswer& accumulated, StreamSender& sender) {
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) return unexpected(AIError::request(error->get<std::string>()));
  }
  // Built once and reused for each value. A value without this path is skipped as success, so
  // lines that carry no text don't end the stream.
  static const json::json_pointer kContent("/message/content");
  if (!value.is_object() || !value.contains(kContent)) return {};
  const json& content = value.at(kContent);
  if (!content.is_string() || content.get_ref<const std::string&>().empty()) return {};
  // Appending comes first: if it fails, the piece is not sent, so the receiver gets no delta that
  // the accumulated text lacks.
  TRY(accumulated.append(content.get_ref<const std::string&>()));
  if (!sender.send(StreamEvent::delta(content.get<std::string>())))
    return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
  return {};
}

AIError map_request_error(const http::Error& error) {
  if (error.is_connect()) return AIError::service_unavailable("无法连接到 Ollama 服务，请确保 Ollama 正在运行");
  if (error.is_timeout()) return AIError::timeout("Ollama 请求超时");
  return AIError::request(error.message);
}

std::string ollama_tags_url(std::string_view endpoint) {
  std::string_view base = endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  for (std::string_view tail : {"/api/chat", "/api/generate", "/api/embeddings", "/api/embed"})
    if (ends_with(base, tail)) return std::string(base.substr(0, base.size() - tail.size())) + "/api/tags";
  if (ends_with(base, "/api")) return std::string(base) + "/tags";
  if (ends_with(base, "/api/tags")) return std::string(base);
  return std::string(base) + "/api/tags";
}

OllamaProvider::OllamaProvider(const ProviderConfig& config, http::ClientOptions client)
    : client_(http::Client::with_options_or_default(client)) {
  api_key_ = trim(config.api_key);
  model_ = value_or_default(config.model, kOllamaDefaultModel);
  std::string base = config.base_url ? trim(*config.base_url) : std::string();
  endpoint_ = base.empty() ? std::string(kOllamaChatUrl) : base;
}

json OllamaProvider::translation_body(const TranslationRequest& request) const {
  return json{
      {"messages", chat_messages(request)},
      {"model", model_},
      {"stream", true},
  };
}

Expected<void, AIError> OllamaProvider::translate_stream(TranslationRequest request,
                                                         std::unique_ptr<StreamSender> sender,
                                                         std::stop_token token) const {
  http::Request post = json_post(endpoint_, dump_json(translation_body(request)));
  post.header("Content-Type", "application/json");
  add_bearer(post, api_key_);
  // The decoder and the answer live on this stack frame and the lambda refers to them and to the
  // sender, which works because the exchange blocks until it is finished.
  NdjsonDecoder decoder;
  StreamAnswer accumulated;
  TRY(stream_exchange(
      client_, std::move(post), token, decoder,
      [&](json value) { return consume_ollama_event(value, accumulated, *sender); }, map_request_error));
  if (!sender->send(StreamEvent::completed(accumulated.take())))
    return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
  return {};
}

ApiTestResponse OllamaProvider::test_api() const {
  std::string tags = ollama_tags_url(endpoint_);
  http::Request get;
  get.method = "GET";
  get.url = tags;
  add_bearer(get, api_key_);
  ojson payload = ojson::object();
  payload["url"] = tags;
  return test_exchange(client_, std::move(get), std::move(payload), "ollama", model_,
                       [](const http::Error& e) { return map_request_error(e).display(); });
}

}  // namespace tervia
