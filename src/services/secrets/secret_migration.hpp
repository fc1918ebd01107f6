#pragma once
// The one-time move of API keys that earlier versions kept encrypted in the provider tables into the key
// store. Nothing is removed from the database unless every key was written to the store and read back
// unchanged; then all moved columns are blanked and the completion mark is written in one transaction.
#include <optional>
#include <string>
#include <vector>

#include "services/storage/database.hpp"
#include "services/secrets/encryption.hpp"
#include "services/secrets/secret_store.hpp"
#include "utils/expected.hpp"

namespace tervia {

inline constexpr std::string_view kSecretsMigratedKey = "secrets_migrated_v1";

// The two tables that may hold legacy keys; the SQL names come only from this closed set.
enum class LegacyTable { ProviderConfigs, SpeechProviderConfigs };

std::string_view legacy_table_name(LegacyTable table);

// One key written to the store and verified, whose column is still to be blanked.
struct PreparedMigration {
  std::string provider_name;
  std::string legacy_value;  // the column exactly as read
  LegacyTable table;
  bool operator==(const PreparedMigration&) const = default;
};

// Moves the keys of one table into the store (accounts by the table's account function).
Expected<std::vector<PreparedMigration>, std::string> prepare_table_migration(DbPool& pool, SecretStore& store,
                                                                              LegacyTable table,
                                                                              const std::optional<LegacyKey>& key);

// The whole migration; returns at once when `secrets_migrated_v1` is exactly "true". The key defaults to the
// build setting; tests bring their own.
Expected<void, std::string> migrate_legacy_secrets(DbPool& pool, SecretStore& store,
                                                   const std::optional<LegacyKey>& key = built_in_legacy_key());

}  // namespace tervia
