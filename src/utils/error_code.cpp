/*
 * Maps error codes to the fixed texts that AppError stores, displays and serialises. AppError::is
 * compares by this text too, so two codes sharing one would become indistinguishable, and a
 * changed text no longer matches records holding the old one.
 */
#include "utils/error_code.hpp"

namespace tervia {

// The views point at string literals, which live for the whole program, so callers may keep them
// without copying.
std::string_view error_code_text(ErrorCode code) noexcept {
  // There is no default label, so a compiler with switch warnings on can point out an enumerator
  // that has no case.
  switch (code) {
    case ErrorCode::EmptyText:
      return "EMPTY_TEXT";
    case ErrorCode::TextTooLong:
      return "TEXT_TOO_LONG";
    case ErrorCode::NoActiveProvider:
      return "NO_ACTIVE_PROVIDER";
    case ErrorCode::InvalidProviderConfig:
      return "INVALID_PROVIDER_CONFIG";
    case ErrorCode::ModelDiscoveryFailed:
      return "MODEL_DISCOVERY_FAILED";
    case ErrorCode::TranslationFailed:
      return "TRANSLATION_FAILED";
    case ErrorCode::TranslationTaskFailed:
      return "TRANSLATION_TASK_FAILED";
    case ErrorCode::TranslationCancelled:
      return "TRANSLATION_CANCELLED";
    case ErrorCode::TranslationTimeout:
      return "TRANSLATION_TIMEOUT";
    case ErrorCode::NoActiveSpeechProvider:
      return "NO_ACTIVE_SPEECH_PROVIDER";
    case ErrorCode::InvalidSpeechProviderConfig:
      return "INVALID_SPEECH_PROVIDER_CONFIG";
    case ErrorCode::SpeechSynthesisFailed:
      return "SPEECH_SYNTHESIS_FAILED";
    case ErrorCode::SpeechCancelled:
      return "SPEECH_CANCELLED";
    case ErrorCode::SpeechTimeout:
      return "SPEECH_TIMEOUT";
    case ErrorCode::SecretStoreFailed:
      return "SECRET_STORE_FAILED";
    case ErrorCode::SecretRollbackFailed:
      return "SECRET_ROLLBACK_FAILED";
    case ErrorCode::DbOperationFailed:
      return "DB_OPERATION_FAILED";
    case ErrorCode::EventEmitFailed:
      return "EVENT_EMIT_FAILED";
    case ErrorCode::DatabaseInitFailed:
      return "DATABASE_INIT_FAILED";
    case ErrorCode::SecretStoreInitFailed:
      return "SECRET_STORE_INIT_FAILED";
    case ErrorCode::SecretMigrationFailed:
      return "SECRET_MIGRATION_FAILED";
    case ErrorCode::PreferencesLoadFailed:
      return "PREFERENCES_LOAD_FAILED";
    case ErrorCode::SettingsLoadFailed:
      return "SETTINGS_LOAD_FAILED";
    case ErrorCode::StartupTaskFailed:
      return "STARTUP_TASK_FAILED";
    case ErrorCode::StartupStateUnavailable:
      return "STARTUP_STATE_UNAVAILABLE";
  }
  // Reached by a value that matches no case, such as a number cast to ErrorCode, so the function
  // returns a usable text instead of running off its end.
  return "UNKNOWN_ERROR";
}

}  // namespace tervia
