#pragma once
// What the translation service reads and writes outside itself: the enabled translation profile, its key,
// and the history row of a finished translation. The program uses the database- and key-store-backed
// implementation; tests may hand in their own.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/expected.hpp"

namespace tervia {

class DbPool;
class SecretStore;

// The enabled translation profile row, as the service uses it.
struct ActiveProviderRow {
  std::string provider_id;
  std::string model;
  std::optional<std::string> base_url;
};

// The history row of one finished translation.
struct HistoryRecord {
  std::string source_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::string provider;
  std::string model;
};

// A storage step raced against a token: either it was cancelled, or it failed with the access layer's text.
struct StoreFailure {
  bool cancelled = false;
  std::string text;
};

// One open history transaction. Dropping it without a commit rolls it back.
class HistoryTransaction {
 public:
  virtual ~HistoryTransaction() = default;
  // Inserts the row; gives up with a cancelled failure as soon as `token` fires.
  virtual Expected<void, StoreFailure> insert(const HistoryRecord& record, std::stop_token token) = 0;
  virtual Expected<void, std::string> commit() = 0;
  virtual void rollback() = 0;
};

class TranslationStore {
 public:
  virtual ~TranslationStore() = default;
  // The enabled profile (newest update first); none when no profile is enabled. Errors: AppError::database.
  virtual Expected<std::optional<ActiveProviderRow>, AppError> active_provider() = 0;
  // The stored key of a translation profile; none when no key is stored. Errors: AppError::secret.
  virtual Expected<std::optional<std::string>, AppError> read_key(std::string_view provider_id) = 0;
  // Opens a transaction for the history row; gives up (cancelled) as soon as `token` fires.
  virtual Expected<std::unique_ptr<HistoryTransaction>, StoreFailure> begin_history(std::stop_token token) = 0;
};

// The program's store: the active-provider query and the history insert on `pool`, keys from `secrets`
// under the translation key account.
std::shared_ptr<TranslationStore> make_db_translation_store(std::shared_ptr<DbPool> pool,
                                                            std::shared_ptr<SecretStore> secrets);

}  // namespace tervia
