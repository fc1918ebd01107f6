#pragma once
// The error codes the program reports to its pages and in its start-up status. Codes are made and compared
// as these values; their text is what the pages and the log see.
#include <string_view>

namespace tervia {

enum class ErrorCode {
  // translation, speech and provider settings
  EmptyText,
  TextTooLong,
  NoActiveProvider,
  InvalidProviderConfig,
  ModelDiscoveryFailed,
  TranslationFailed,
  TranslationTaskFailed,
  TranslationCancelled,
  TranslationTimeout,
  NoActiveSpeechProvider,
  InvalidSpeechProviderConfig,
  SpeechSynthesisFailed,
  SpeechCancelled,
  SpeechTimeout,
  // key store, database, events
  SecretStoreFailed,
  SecretRollbackFailed,
  DbOperationFailed,
  EventEmitFailed,
  // start-up
  DatabaseInitFailed,
  SecretStoreInitFailed,
  SecretMigrationFailed,
  PreferencesLoadFailed,
  SettingsLoadFailed,
  StartupTaskFailed,
  StartupStateUnavailable,
};

std::string_view error_code_text(ErrorCode code) noexcept;

}  // namespace tervia
