/*
 * Sends a text as one chat-completions POST and takes the base64 audio out of the JSON reply. The
 * body, the endpoint and the extraction are separate steps that synthesize_openai_speech ties
 * together. Failures are not returned as errors: they go into a SpeechRequestDebug that is filled
 * as the request advances, so an early return still carries what is known by then, such as the
 * payload, the elapsed time or the status. Only the last step sets success.
 */
#include "services/speech/openai_speech.hpp"

#include <utility>

#include "config/providers.hpp"
#include "services/ai/openai_compatible.hpp"
#include "services/http/body_text.hpp"
#include "services/http/http_client.hpp"
#include "utils/charset.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace {

constexpr std::string_view kClientBuildFailed = "构建 HTTP 客户端失败: ";
constexpr std::string_view kNotJson = "响应不是有效 JSON，无法提取音频";
constexpr std::string_view kNoAudio = "响应中未找到音频数据（choices[0].message.audio.data）";

bool has_preset(const SpeechProviderConfig& config) { return config.provider == SPEECH_PROVIDER_PRESET.id; }

// Blank counts as missing: " mp3 " gives "mp3", while "  " gives the preset's default for the
// preset provider and the fallback for others.
std::string trimmed_or(std::string_view value, std::string_view preset_default, std::string_view fallback,
                       bool preset) {
  std::string t = trim(value);
  if (!t.empty()) return t;
  return std::string(preset ? preset_default : fallback);
}

// The path is checked first because at() throws on a missing one. An empty choices array, a
// missing member and a value that is not a string all give nullopt.
std::optional<std::string> string_at(const json& value, const char* pointer) {
  const json::json_pointer ptr(pointer);
  if (!value.contains(ptr)) return std::nullopt;
  const json& found = value.at(ptr);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// The steady clock keeps the figure right when the system time is changed during a request.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// The text to be spoken goes in as an assistant message. A custom provider with a blank model
// sends an empty model text, as there is no fallback for it.
json speech_request_body(const SpeechProviderConfig& config, std::string_view text) {
  const bool preset = has_preset(config);
  const SpeechProviderPreset& p = SPEECH_PROVIDER_PRESET;
  json body = json::object();
  body["audio"] = json{{"format", trimmed_or(config.audio_format, p.default_audio_format, kSpeechFallbackAudioFormat, preset)},
                       {"voice", trimmed_or(config.voice, p.default_voice, kSpeechFallbackVoice, preset)}};
  body["messages"] = json::array({json{{"content", std::string(text)}, {"role", "assistant"}}});
  body["model"] = trimmed_or(config.model, p.default_model, "", preset);
  body["stream"] = false;
  return body;
}

// Defaults apply only when the URL is absent; one that is present but empty still goes to the
// normaliser.
std::string speech_endpoint(const SpeechProviderConfig& config) {
  if (config.base_url) return normalize_chat_completions_url(*config.base_url);
  if (has_preset(config)) return normalize_chat_completions_url(SPEECH_PROVIDER_PRESET.default_base_url);
  return std::string(kOpenAiChatCompletionsUrl);
}

// The message form wins when both are present. The delta form is tried when the first is missing
// or is not a string.
std::optional<std::string> extract_audio_base64(const json& value) {
  if (auto audio = string_at(value, "/choices/0/message/audio/data")) return audio;
  return string_at(value, "/choices/0/delta/audio/data");
}

SpeechRequestDebug synthesize_openai_speech(const SpeechProviderConfig& config, std::string_view text,
                                            std::stop_token token, std::chrono::milliseconds client_timeout) {
  return synthesize_openai_speech(config, text, std::move(token), http::streaming_options(client_timeout));
}

SpeechRequestDebug synthesize_openai_speech(const SpeechProviderConfig& config, std::string_view text,
                                            std::stop_token token, http::ClientOptions client_options) {
  SpeechRequestDebug out;
  // Recorded before the client is built, so even a client failure reports what would have been
  // sent.
  out.request_payload = speech_request_body(config, text);

  auto client = http::Client::build(client_options);
  if (!client) {
    out.error = std::string(kClientBuildFailed) + client.error().message;
    return out;
  }

  http::Request request;
  request.method = "POST";
  request.url = speech_endpoint(config);
  request.header("Content-Type", "application/json");
  // A blank key sends neither header, which lets servers without authentication be used. Otherwise
  // both headers carry the same trimmed key.
  if (const std::string key = trim(config.api_key); !key.empty()) {
    request.header("Authorization", "Bearer " + key, true);
    request.header("api-key", key, true);
  }
  request.body = dump_json(out.request_payload);

  const auto start = std::chrono::steady_clock::now();
  auto sent = client->send(std::move(request), token);
  // Taken before the result is checked, so failed sends are timed too. Reading and parsing the
  // body is not included.
  out.elapsed_ms = millis_since(start);
  if (!sent) {
    out.error = std::move(sent.error().message);
    return out;
  }

  http::Response& response = **sent;
  out.status = response.status();
  // A declared size over the limit is refused without reading the body. The check after the read
  // covers replies that declare no length.
  if (auto declared = response.content_length(); declared && *declared > kSpeechMaxBodyBytes) {
    out.error = std::string(kSpeechTooLargeText);
    return out;
  }
  // A body that cannot be read (timeout, reset) counts as empty.
  auto body = response.bytes_at_most(kSpeechMaxBodyBytes, token);
  if (body && !body->complete) {
    out.error = std::string(kSpeechTooLargeText);
    return out;
  }
  std::string body_text =
      body ? decode_body_text(body->bytes, response.header("Content-Type").value_or("")) : std::string();
  // Parsed before the status is judged, so the JSON of an error reply is kept as well.
  std::optional<json> parsed = parse_json(body_text);

  // A 401 with a JSON body, for example, returns the displayable body as the error and keeps the
  // JSON. If the body could not be read, the error is set but empty, leaving the status to tell
  // what happened.
  if (out.status < 200 || out.status > 299) {
    out.error = body ? http::displayable_body(response, *body) : std::string();
    out.response_json = std::move(parsed);
    return out;
  }
  // A 2xx reply whose body could not be read also ends here, since its text is empty.
  if (!parsed) {
    out.error = std::string(kNotJson);
    return out;
  }
  // Must come before the next line, which moves the parsed JSON away. A reply without audio still
  // keeps its JSON for inspection.
  out.audio = extract_audio_base64(*parsed);
  out.response_json = std::move(parsed);
  if (!out.audio) {
    out.error = std::string(kNoAudio);
    return out;
  }
  out.success = true;
  return out;
}

}  // namespace tervia
