/*
 * Turns a text into synthesized audio through the enabled speech profile. Starting a request opens
 * a session, prepare joins the profile row with its stored key and preset defaults, and
 * run_cancellable drives the HTTP exchange under the session's token and a deadline. The exchange
 * record then goes through map_result, which yields the reply or an error with the key masked. A
 * result counts only while its session does, so the session is finished before the outcome is
 * looked at.
 */
#include "services/speech/speech_service.hpp"

#include "config/providers.hpp"
#include "repositories/settings.hpp"
#include "services/storage/database.hpp"
#include "services/secrets/secret_store.hpp"
#include "services/translation/provider_preparation.hpp"
#include "services/ai/provider_settings.hpp"
#include "services/translation/session_log.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

using Clock = std::chrono::steady_clock;

AppError speech_error(ErrorCode code, const char* key, std::string message, bool retryable) {
  return AppError::new_(code, key, std::move(message), retryable);
}

AppError cancelled_error() {
  return speech_error(ErrorCode::SpeechCancelled, "errors.speechCancelled", "语音请求已取消", false);
}

AppError invalid_config(const char* message) {
  return speech_error(ErrorCode::InvalidSpeechProviderConfig, "errors.invalidSpeechProviderConfig", message, false);
}

// Marked retryable, unlike the cancellation and configuration errors above, because the same
// request may succeed on another attempt.
AppError synthesis_failed(std::string message) {
  return speech_error(ErrorCode::SpeechSynthesisFailed, "errors.speechSynthesisFailed", std::move(message), true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Results

ojson SpeechSynthesisResult::to_json() const {
  ojson j = ojson::object();
  j["request_id"] = request_id;
  j["provider"] = provider;
  j["model"] = model;
  j["audio_format"] = audio_format;
  j["audio_base64"] = audio_base64;
  return j;
}

// Success needs both the flag and the audio: a record marked successful but without audio still
// becomes a synthesis failure. The reply names the provider, model and format from the
// configuration, not from the answer.
Expected<SpeechSynthesisResult, AppError> map_result(const SpeechRequestDebug& debug, std::string_view request_id,
                                                     const SpeechProviderConfig& config) {
  if (debug.success) {
    if (!debug.audio) return unexpected(synthesis_failed("响应中没有音频数据"));
    return SpeechSynthesisResult{std::string(request_id), config.provider, config.model, config.audio_format,
                                 *debug.audio};
  }
  // The record's own error text is preferred. Without one the status stands in, so a 503 reads
  // "语音合成失败（HTTP 503）".
  std::string text = debug.error ? *debug.error : "语音合成失败（HTTP " + std::to_string(debug.status) + "）";
  // The key as stored and as sent (trimmed) are both hidden.
  return unexpected(synthesis_failed(sanitize_external_error(text, {config.api_key, trim(config.api_key)})));
}

// ---------------------------------------------------------------------------------------------------------
// The service

SpeechService::SpeechService(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secret_store)
    : SpeechService(std::move(pool), std::move(secret_store), kSpeechTimeout, kSpeechClientTimeout) {}

SpeechService::SpeechService(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secret_store,
                             std::chrono::milliseconds timeout, std::chrono::milliseconds client_timeout)
    : secret_store_(std::move(secret_store)),
      pool_(std::move(pool)),
      timeout_(timeout),
      client_timeout_(client_timeout) {}

// Each TRY returns early with its own error, so the steps run from the profile row to the key, the
// defaults and the address check, and the first problem found is the one reported.
Expected<SpeechProviderConfig, AppError> SpeechService::prepare() {
  repo::settings::SpeechProviderRecord active =
      TRY(enabled_profile(repo::settings::get_active_speech_provider(*pool_),
                          speech_error(ErrorCode::NoActiveSpeechProvider, "errors.noActiveSpeechProvider",
                                       "没有已启用的语音服务商", false),
                          profile_lookup_failure));

  // A provider without a matching preset leaves this null, and its profile must then supply model,
  // voice and base URL itself.
  const SpeechProviderPreset* preset = active.provider_name == SPEECH_PROVIDER_PRESET.id ? &SPEECH_PROVIDER_PRESET
                                                                                          : nullptr;
  PresetAccess preset_access;
  if (preset) preset_access = PresetAccess{preset->default_base_url, preset->api_key_optional};
  ProviderAccess access =
      TRY(provider_access(read_profile_key(*secret_store_, speech_account(active.provider_name)),
                          std::move(active.base_url), preset_access, invalid_config("当前语音服务商尚未配置 API Key")));

  // Offers the preset value only when a preset exists. The empty strings passed below for a
  // missing preset are therefore not used as defaults.
  auto defaulted = [&](const std::string& value, std::string_view preset_value) {
    return value_or_default(value, preset ? std::optional<std::string_view>(preset_value) : std::nullopt);
  };
  std::string model = defaulted(active.model, preset ? preset->default_model : "");
  std::string voice = defaulted(active.voice, preset ? preset->default_voice : "");
  std::string audio_format = defaulted(active.audio_format, preset ? preset->default_audio_format : "");

  // An empty audio format is let through here, unlike an empty model or voice.
  if (model.empty() || voice.empty() || !access.base_url)
    return unexpected(invalid_config("当前语音服务商配置不完整"));
  TRY(validate_base_url(access.base_url));

  // The provider name is moved out only now because the preset match and the key lookup above
  // still read it.
  return SpeechProviderConfig{std::move(active.provider_name), std::move(access.api_key), std::move(model),
                              std::move(voice),                std::move(audio_format),   std::move(access.base_url)};
}

// Blocks the calling thread through preparation and the exchange. The trimmed text is what gets
// counted, logged by length and sent.
Expected<SpeechSynthesisResult, AppError> SpeechService::start(std::string_view text) {
  std::string trimmed = trim(text);
  if (trimmed.empty())
    return unexpected(speech_error(ErrorCode::EmptyText, "errors.emptyText", "输入文本不能为空", false));

  // Begun after the empty-text check, so a blank text does not cancel a request that is still
  // running.
  SessionHandle session = sessions_.begin();

  // Preparing blocks this worker (database and key store); a cancellation meanwhile wins over its result.
  auto prepared = prepare();
  // Checked before the preparation error, so a user who cancelled sees a cancellation and not,
  // say, a missing key.
  if (session.is_cancelled()) {
    sessions_.finish(session.request_id);
    return unexpected(cancelled_error());
  }
  if (!prepared) {
    sessions_.finish(session.request_id);
    return unexpected(std::move(prepared).error());
  }
  // A newer request may have taken over since the check above. Leaving here means nothing is sent
  // and no start is logged for this session.
  if (session.is_cancelled() || !sessions_.is_current(session.request_id)) return unexpected(cancelled_error());

  const SpeechProviderConfig& config = *prepared;
  // Taken after preparation, so time spent on the database and key store is not part of the logged
  // run.
  const auto started = Clock::now();
  const std::size_t chars = char_count(trimmed);
  log_session_start(SessionKind::Speech, session.request_id, chars, config.provider);

  // Capturing by reference is fine because run_cancellable calls this on the current thread and
  // waits for it. The two limits differ: with the defaults, an answer arriving in pieces every 20
  // s stays within the 30 s client timeout but is ended by the 60 s deadline.
  auto outcome = run_cancellable(session.token(), [&](std::stop_token token) {
    return synthesize_openai_speech(config, trimmed, std::move(token), client_timeout_);
  });

  // Pairs with log_session_start: every exit below calls this once, so a started session gets one
  // outcome line.
  auto end = [&](std::string_view word, std::optional<std::string_view> code) {
    log_session_outcome(SessionKind::Speech, session.request_id, chars, config.provider, started, word, code);
  };
  // A false return means this session no longer counts, so even audio that has fully arrived is
  // dropped and reported as cancelled.
  if (!sessions_.finish(session.request_id)) {
    end("cancelled", std::nullopt);
    return unexpected(cancelled_error());
  }
  if (std::holds_alternative<RunTimedOut>(outcome)) {
    end("failed", error_code_text(ErrorCode::SpeechTimeout));
    return unexpected(speech_error(ErrorCode::SpeechTimeout, "errors.speechTimeout", "语音请求超时", true));
  }
  if (std::holds_alternative<RunCancelled>(outcome)) {
    end("cancelled", std::nullopt);
    return unexpected(cancelled_error());
  }
  // The two returns above leave the record as the only remaining alternative, so std::get cannot
  // throw here.
  auto result = map_result(std::get<SpeechRequestDebug>(outcome), session.request_id, config);
  if (!result) {
    // Only the error code goes to the log; the message goes to the caller.
    end("failed", result.error().code);
    return result;
  }
  end("completed", std::nullopt);
  return result;
}

}  // namespace tervia
