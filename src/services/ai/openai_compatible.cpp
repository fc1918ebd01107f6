/*
 * Turns settings into a chat-completions endpoint, model and key, then runs translations and
 * connection tests against them. A translation passes the key check, is posted, and comes back as
 * data frames; the text found in each frame is accumulated and sent as a delta. After the stream
 * ends, the whole text is normalized and sent as Completed. The test posts a short non-streaming
 * message through the same request builder, so both carry the same headers and the same "thinking"
 * setting.
 */
#include "services/ai/openai_compatible.hpp"

#include "config/providers.hpp"
#include "config/prompts.hpp"
#include "services/ai/exchange.hpp"
#include "services/ai/streaming.hpp"
#include "services/ai/provider_settings.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"
#include "utils/url.hpp"

namespace tervia {

namespace {

// An object's "text", else its "content", and only when the chosen value is a string.
std::optional<std::string> text_or_content(const json& object) {
  auto it = object.find("text");
  if (it == object.end()) it = object.find("content");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Prefers an object's string "message", then an error that is itself a string; other shapes get a
// fixed text, so the failure always has wording.
std::string chunk_error_text(const json& error) {
  if (error.is_object()) {
    auto message = error.find("message");
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  if (error.is_string()) return error.get<std::string>();
  return "服务商返回错误";
}

}  // namespace

std::string normalize_chat_completions_url(std::string_view base_url) {
  std::string_view t = trim_view(base_url);
  if (t.empty()) return std::string(kOpenAiChatCompletionsUrl);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string text(t);
  if (text.find("/chat/completions") != std::string::npos) return text;
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "/v1") == 0) return text + "/chat/completions";
  if (auto url = Url::parse(text)) {
    std::string path = url->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return text + "/v1/chat/completions";
  }
  return text;
}

void apply_capabilities(bool thinking_off, json& body) {
  if (thinking_off) body["thinking"] = json{{"type", "disabled"}};
}

std::optional<std::string> extract_stream_choice_text(const json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& c = choices->front();
  if (!c.is_object()) return std::nullopt;
  const json* x = nullptr;
  auto delta = c.find("delta");
  // The presence of the "content" key decides, not its value: a delta with a null content yields
  // no text and "message" is not consulted. A delta without the key, such as one with only a role,
  // falls through to "message".
  if (delta != c.end() && delta->is_object() && delta->contains("content")) {
    x = &delta->at("content");
  } else {
    auto message = c.find("message");
    if (message != c.end() && message->is_object() && message->contains("content")) x = &message->at("content");
  }
  if (!x) return std::nullopt;
  if (x->is_string()) return x->get<std::string>();
  // Content may be a list of parts, joined without a separator: ["a", {"text": "b"}, {"type":
  // "x"}] gives "ab", because a part without text is passed over.
  if (x->is_array()) {
    std::string joined;
    for (const auto& part : *x) {
      if (part.is_string()) joined += part.get_ref<const std::string&>();
      else if (part.is_object())
        if (auto t = text_or_content(part)) joined += *t;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (x->is_object()) return text_or_content(*x);
  return std::nullopt;
}

Expected<void, AIError> consume_openai_event(std::string frame, StreamAnswer& accumulated, StreamSender& sender) {
  // The marker is not JSON, so it has to be caught before parsing. It doesn't stop the reading;
  // the exchange goes on until the body ends.
  if (trim_view(frame) == "[DONE]") return {};
  const json value = TRY(parse_sse_json(frame));
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end()) return unexpected(AIError::request(chunk_error_text(*error)));
  }
  auto piece = extract_stream_choice_text(value);
  if (!piece || piece->empty()) return {};
  TRY(accumulated.append(*piece));
  if (!sender.send(StreamEvent::delta(std::move(*piece))))
    return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
  return {};
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(const ProviderConfig& config, http::ClientOptions client)
    : client_(http::Client::with_options_or_default(client)) {
  // An id without a preset falls back to the OpenAI endpoint and model, and these defaults apply
  // only where the config gives no value of its own.
  const ProviderPreset* preset = preset_by_id(config.provider);
  std::string_view default_endpoint = preset ? preset->default_base_url : kOpenAiChatCompletionsUrl;
  std::string_view default_model = preset ? preset->default_model : kOpenAiDefaultModel;
  provider_id_ = value_or_default(config.provider, "openai");
  api_key_ = trim(config.api_key);
  model_ = value_or_default(config.model, default_model);
  endpoint_ = normalize_chat_completions_url(config.base_url ? std::string_view(*config.base_url) : default_endpoint);
  thinking_off_ = config.provider == "zhipu";
}

// A local endpoint may go without a key; the request then carries no Authorization header.
bool OpenAiCompatibleProvider::credentials_are_valid() const {
  return !api_key_.empty() || is_local_url(std::string_view(endpoint_));
}

json OpenAiCompatibleProvider::translation_body(const TranslationRequest& request) const {
  json body = {
      {"messages", chat_messages(request)},
      {"model", model_},
      {"stream", true},
  };
  apply_capabilities(thinking_off_, body);
  return body;
}

json OpenAiCompatibleProvider::test_body() const {
  json body = {
      {"messages", json::array({json{{"content", "Hello"}, {"role", "user"}}})},
      {"model", model_},
      {"stream", false},
  };
  apply_capabilities(thinking_off_, body);
  return body;
}

http::Request OpenAiCompatibleProvider::make_request(json body) const {
  http::Request request = json_post(endpoint_, dump_json(body));
  request.header("Content-Type", "application/json");
  add_bearer(request, api_key_);
  return request;
}

Expected<void, AIError> OpenAiCompatibleProvider::translate_stream(TranslationRequest request,
                                                                   std::unique_ptr<StreamSender> sender,
                                                                   std::stop_token token) const {
  // Checked before anything is sent, so a missing key ends the call without network traffic or
  // stream events.
  if (!credentials_are_valid()) return unexpected(AIError::invalid_api_key(provider_id_ + " API Key 未设置"));
  SseDecoder decoder;
  StreamAnswer accumulated;
  TRY(stream_exchange(
      client_, make_request(translation_body(request)), token, decoder,
      [&](std::string frame) { return consume_openai_event(std::move(frame), accumulated, *sender); },
      request_error));
  // Normalizing needs the complete text, so it happens here and not per piece; the Completed text
  // can therefore differ from the joined deltas, and a receiver should take it as the final
  // result.
  if (!sender->send(StreamEvent::completed(normalize_translation_output(accumulated.text()))))
    return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
  return {};
}

ApiTestResponse OpenAiCompatibleProvider::test_api() const {
  if (!credentials_are_valid()) {
    // Nothing is sent in this case, so the status stays 0 and the payload null.
    ApiTestResponse out;
    out.error = "API Key 未设置";
    out.provider = provider_id_;
    out.model = model_;
    return out;
  }
  json body = test_body();
  // The payload has to be taken before the body is moved into the request below.
  ojson payload = payload_of(body);
  return test_exchange(client_, make_request(std::move(body)), std::move(payload), provider_id_, model_,
                       [](const http::Error& e) { return e.message; });
}

}  // namespace tervia
