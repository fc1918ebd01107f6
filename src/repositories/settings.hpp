#pragma once
// The one place with SQL for the tables `settings`, `provider_configs` and `speech_provider_configs`.
// Stateless: each operation takes a pooled connection (a save keeps one for its transaction), binds every
// value, logs nothing and returns the access layer's error unchanged. Texts are bound as given: callers trim
// and validate. The `api_key` columns are only ever written empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/storage/database.hpp"

namespace tervia::repo::settings {

struct ProviderRecord {
  std::string provider_name;
  std::int32_t enabled = 0;
  std::string model;
  std::optional<std::string> base_url;
  bool operator==(const ProviderRecord&) const = default;
};

struct SpeechProviderRecord {
  std::string provider_name;
  std::int32_t enabled = 0;
  std::string model;
  std::optional<std::string> base_url;
  std::string voice;
  std::string audio_format;
  bool operator==(const SpeechProviderRecord&) const = default;
};

// Settings rows.
DbResult<std::optional<std::string>> get_value(DbPool& pool, std::string_view key);
// All pairs in one transaction, in the order given.
DbStatus save_values(DbPool& pool, const std::vector<std::pair<std::string, std::string>>& values);

// Translation provider rows.
DbResult<std::vector<ProviderRecord>> list_providers(DbPool& pool);
DbResult<std::optional<ProviderRecord>> get_provider(DbPool& pool, std::string_view id);
// The enabled row with the newest `updated_at` (ties: the smallest name).
DbResult<std::optional<ProviderRecord>> get_active_provider(DbPool& pool);
// An enabled record first disables every other enabled row; both statements in one transaction.
DbStatus save_provider(DbPool& pool, const ProviderRecord& record);
DbStatus delete_provider(DbPool& pool, std::string_view id);

// Speech provider rows.
DbResult<std::vector<SpeechProviderRecord>> list_speech_providers(DbPool& pool);
DbResult<std::optional<SpeechProviderRecord>> get_speech_provider(DbPool& pool, std::string_view id);
DbResult<std::optional<SpeechProviderRecord>> get_active_speech_provider(DbPool& pool);
DbStatus save_speech_provider(DbPool& pool, const SpeechProviderRecord& record);

// The same reads on a connection the caller holds (e.g. inside its transaction).
DbResult<std::optional<std::string>> get_value(Connection& conn, std::string_view key);
DbResult<std::optional<ProviderRecord>> get_active_provider(Connection& conn);
DbResult<std::optional<SpeechProviderRecord>> get_active_speech_provider(Connection& conn);

}  // namespace tervia::repo::settings
