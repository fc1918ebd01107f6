#pragma once
// The speech service: reads a text aloud through the enabled speech profile. Only the newest request
// counts: starting one cancels the one before it, and the page can cancel the current one. Each request
// runs under a deadline and against its session's token; nothing is stored.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "services/translation/sessions.hpp"
#include "services/speech/openai_speech.hpp"
#include "utils/deadline.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

class DbPool;
class SecretStore;

inline constexpr std::chrono::milliseconds kSpeechTimeout{60'000};

// The reply of `start_speech`.
struct SpeechSynthesisResult {
  std::string request_id;
  std::string provider;
  std::string model;
  std::string audio_format;
  std::string audio_base64;

  ojson to_json() const;
  bool operator==(const SpeechSynthesisResult&) const = default;
};

// What `run_cancellable` ends with.
struct RunCancelled {};
struct RunTimedOut {};
template <class T>
using RunOutcome = std::variant<RunCancelled, RunTimedOut, T>;

class SpeechService {
 public:
  // The program's service: 60 s deadline, the request's 30 s client timeout.
  SpeechService(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secret_store);
  // The same with other limits (tests).
  SpeechService(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secret_store,
                std::chrono::milliseconds timeout, std::chrono::milliseconds client_timeout);

  // Reads the text aloud: blocks until the audio arrives or the request fails, is cancelled or replaced.
  Expected<SpeechSynthesisResult, AppError> start(std::string_view text);

  // The enabled speech profile with its key and defaults, checked.
  Expected<SpeechProviderConfig, AppError> prepare();

  // Runs `operation(token)` until it returns, the session token fires (cancelled) or the deadline passes
  // (timed out); in the last two cases the operation's token fires and its result is dropped. A
  // cancellation that coincides with the end of the operation wins.
  template <class Op>
  auto run_cancellable(std::stop_token session, Op&& operation)
      -> RunOutcome<std::invoke_result_t<Op&, std::stop_token>> {
    using T = std::invoke_result_t<Op&, std::stop_token>;
    CancelOrDeadline watch(session, deadline_after(timeout_), "语音请求截止计时");
    T value = operation(watch.token());
    watch.stop();
    if (session.stop_requested()) return RunOutcome<T>(std::in_place_index<0>);
    if (watch.timed_out()) return RunOutcome<T>(std::in_place_index<1>);
    return RunOutcome<T>(std::in_place_index<2>, std::move(value));
  }

  SessionManager& sessions() { return sessions_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<SecretStore> secret_store_;
  SessionManager sessions_;
  std::shared_ptr<DbPool> pool_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds client_timeout_;
};

// The record of a finished request as the service's result.
Expected<SpeechSynthesisResult, AppError> map_result(const SpeechRequestDebug& debug, std::string_view request_id,
                                                     const SpeechProviderConfig& config);

}  // namespace tervia
