#pragma once
// One speech-synthesis exchange with an OpenAI-style chat-completions endpoint that answers with audio:
// the text travels as a single message, the Base64 audio comes back inside the JSON answer. Every outcome
// is a record, never a failure, so that the speech service and the profile test can each map it their way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "services/http/http_client.hpp"
#include "utils/json.hpp"

namespace tervia {

inline constexpr std::chrono::milliseconds kSpeechClientTimeout{30'000};
inline constexpr std::string_view kSpeechFallbackVoice = "mimo_default";
inline constexpr std::string_view kSpeechFallbackAudioFormat = "wav";
// The largest answer read (its declared length or the bytes that arrive); a larger one fails with
// kSpeechTooLargeText instead of being held in memory.
inline constexpr std::size_t kSpeechMaxBodyBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kSpeechTooLargeText = "语音响应过大";

struct SpeechProviderConfig {
  std::string provider;  // compared exactly, never trimmed
  std::string api_key;
  std::string model;
  std::string voice;
  std::string audio_format;
  std::optional<std::string> base_url;  // none: the default for the provider applies
};

struct SpeechRequestDebug {
  std::optional<std::string> audio;
  std::optional<std::string> error;
  json request_payload;  // the body as sent (sorted keys), present in every outcome
  std::optional<json> response_json;
  std::uint64_t elapsed_ms = 0;
  std::uint16_t status = 0;
  bool success = false;
};

// The request body for a configuration and text, with the provider's defaults applied.
json speech_request_body(const SpeechProviderConfig& config, std::string_view text);
// The endpoint the request goes to.
std::string speech_endpoint(const SpeechProviderConfig& config);

// Runs the exchange; blocks until it ends. The text is sent as given. A fired token abandons the exchange
// (the record then carries the client's cancellation text). `client_timeout` bounds the wait for the
// answer's head and each gap in its body; the body as a whole has the client's streaming bound.
SpeechRequestDebug synthesize_openai_speech(const SpeechProviderConfig& config, std::string_view text,
                                            std::stop_token token = {},
                                            std::chrono::milliseconds client_timeout = kSpeechClientTimeout);
// The same with the client's bounds as given.
SpeechRequestDebug synthesize_openai_speech(const SpeechProviderConfig& config, std::string_view text,
                                            std::stop_token token, http::ClientOptions client_options);

// The string at /choices/0/message/audio/data, else at /choices/0/delta/audio/data.
std::optional<std::string> extract_audio_base64(const json& value);

}  // namespace tervia
