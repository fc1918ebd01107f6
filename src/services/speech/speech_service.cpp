#include "services/speech/speech_service.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/providers.hpp"
#include "repositories/settings.hpp"
#include "services/storage/database.hpp"
#include "services/logger.hpp"
#include "services/translation/provider_registry.hpp"
#include "services/secrets/secret_store.hpp"
#include "utils/text.hpp"
#include "utils/thread_start.hpp"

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

AppError synthesis_failed(std::string message) {
  return speech_error(ErrorCode::SpeechSynthesisFailed, "errors.speechSynthesisFailed", std::move(message), true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Cancellation and deadline

struct CancelOrDeadline::Watch {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool timed_out = false;
  Thread thread;
};

CancelOrDeadline::CancelOrDeadline(std::stop_token session, std::optional<Clock::time_point> deadline)
    : watch_(std::make_shared<Watch>()) {
  link_.emplace(std::move(session), std::function<void()>([fire = fire_]() mutable { fire.request_stop(); }));
  if (!deadline) return;
  auto started = start_thread("语音请求截止计时", [watch = watch_, fire = fire_, at = *deadline]() mutable {
    std::unique_lock lock(watch->mutex);
    if (watch->changed.wait_until(lock, at, [&] { return watch->stopped; })) return;
    watch->timed_out = true;
    lock.unlock();
    fire.request_stop();
  });
  if (started) {
    watch_->thread = std::move(*started);
  } else {
    // Without a thread there is no deadline; the request's own client timeout still bounds it.
    LOGGER().log("ERROR", "语音请求截止计时无法启动: " + started.error());
  }
}

CancelOrDeadline::~CancelOrDeadline() { stop(); }

void CancelOrDeadline::stop() {
  {
    std::lock_guard lock(watch_->mutex);
    watch_->stopped = true;
  }
  watch_->changed.notify_all();
  if (watch_->thread.joinable()) watch_->thread.join();
}

bool CancelOrDeadline::timed_out() const {
  std::lock_guard lock(watch_->mutex);
  return watch_->timed_out;
}

std::optional<Clock::time_point> speech_deadline(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout.count() <= 0) return now;
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return std::nullopt;
  return now + timeout;
}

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

Expected<SpeechSynthesisResult, AppError> map_result(const SpeechRequestDebug& debug, std::string_view request_id,
                                                     const SpeechProviderConfig& config) {
  if (debug.success) {
    if (!debug.audio) return unexpected(synthesis_failed("响应中没有音频数据"));
    return SpeechSynthesisResult{std::string(request_id), config.provider, config.model, config.audio_format,
                                 *debug.audio};
  }
  std::string text = debug.error ? *debug.error : "语音合成失败（HTTP " + std::to_string(debug.status) + "）";
  // The key as stored and as sent (trimmed) are both hidden.
  return unexpected(synthesis_failed(sanitize_external_error(text, {config.api_key, trim(config.api_key)})));
}

void log_speech_outcome(std::string_view request_id, std::size_t input_chars, std::string_view provider,
                        Clock::time_point started, std::string_view outcome, std::optional<std::string_view> code) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  LOGGER().log("INFO", "语音会话结束 request_id=" + std::string(request_id) +
                           " input_chars=" + std::to_string(input_chars) + " provider=" + std::string(provider) +
                           " elapsed_ms=" + std::to_string(elapsed) + " outcome=" + std::string(outcome) +
                           " code=" + std::string(code.value_or("-")));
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

Expected<SpeechProviderConfig, AppError> SpeechService::prepare() {
  auto row = repo::settings::get_active_speech_provider(*pool_);
  if (!row) return unexpected(AppError::database(row.error().text()));
  if (!*row)
    return unexpected(speech_error(ErrorCode::NoActiveSpeechProvider, "errors.noActiveSpeechProvider",
                                   "没有已启用的语音服务商", false));
  repo::settings::SpeechProviderRecord active = std::move(**row);

  const SpeechProviderPreset* preset = active.provider_name == SPEECH_PROVIDER_PRESET.id ? &SPEECH_PROVIDER_PRESET
                                                                                          : nullptr;

  auto key = secret_store_->get(speech_account(active.provider_name));
  if (!key) return unexpected(AppError::secret(std::move(key).error()));
  std::string api_key = key->value_or(std::string());

  std::optional<std::string> base_url = active.base_url;
  if (!base_url && preset) base_url = std::string(preset->default_base_url);

  const bool key_optional = preset && preset->api_key_optional;
  if (!key_optional && api_key.empty() && !is_local_url(base_url))
    return unexpected(invalid_config("当前语音服务商尚未配置 API Key"));

  auto defaulted = [&](const std::string& value, std::string_view preset_value) {
    return value_or_default(value, preset ? std::optional<std::string_view>(preset_value) : std::nullopt);
  };
  std::string model = defaulted(active.model, preset ? preset->default_model : "");
  std::string voice = defaulted(active.voice, preset ? preset->default_voice : "");
  std::string audio_format = defaulted(active.audio_format, preset ? preset->default_audio_format : "");

  if (model.empty() || voice.empty() || !base_url) return unexpected(invalid_config("当前语音服务商配置不完整"));
  if (auto valid = validate_base_url(base_url); !valid) return unexpected(std::move(valid).error());

  return SpeechProviderConfig{std::move(active.provider_name), std::move(api_key), std::move(model),
                              std::move(voice),                std::move(audio_format), std::move(base_url)};
}

Expected<SpeechSynthesisResult, AppError> SpeechService::start(std::string_view text) {
  std::string trimmed = trim(text);
  if (trimmed.empty())
    return unexpected(speech_error(ErrorCode::EmptyText, "errors.emptyText", "输入文本不能为空", false));

  SessionHandle session = sessions_.begin();

  // Preparing blocks this worker (database and key store); a cancellation meanwhile wins over its result.
  auto prepared = prepare();
  if (session.is_cancelled()) {
    sessions_.finish(session.request_id);
    return unexpected(cancelled_error());
  }
  if (!prepared) {
    sessions_.finish(session.request_id);
    return unexpected(std::move(prepared).error());
  }
  if (session.is_cancelled() || !sessions_.is_current(session.request_id)) return unexpected(cancelled_error());

  const SpeechProviderConfig& config = *prepared;
  const auto started = Clock::now();
  const std::size_t chars = char_count(trimmed);
  LOGGER().log("INFO", "语音会话开始 request_id=" + session.request_id + " input_chars=" + std::to_string(chars) +
                           " provider=" + config.provider);

  auto outcome = run_cancellable(session.token(), [&](std::stop_token token) {
    return synthesize_openai_speech(config, trimmed, std::move(token), client_timeout_);
  });

  auto end = [&](std::string_view word, std::optional<std::string_view> code) {
    log_speech_outcome(session.request_id, chars, config.provider, started, word, code);
  };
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
  auto result = map_result(std::get<SpeechRequestDebug>(outcome), session.request_id, config);
  if (!result) {
    end("failed", result.error().code);
    return result;
  }
  end("completed", std::nullopt);
  return result;
}

}  // namespace tervia
