#pragma once
// The program's translation store: the active profile from the settings repository, its key from the key
// store, and the history row in a transaction of the database pool.
#include <memory>

#include "services/database.hpp"
#include "services/secrets.hpp"
#include "services/translation_store.hpp"

namespace tervia {

class DbTranslationStore final : public TranslationStore {
 public:
  DbTranslationStore(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secrets);

  Expected<std::optional<ActiveProviderRow>, AppError> active_provider() override;
  // The key of the account "translation-provider:" + the trimmed id.
  Expected<std::optional<std::string>, AppError> read_key(std::string_view provider_id) override;
  // Waits for a pooled connection (abandoned when `token` fires) and begins a transaction on it.
  Expected<std::unique_ptr<HistoryTransaction>, StoreFailure> begin_history(std::stop_token token) override;

 private:
  std::shared_ptr<DbPool> pool_;
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace tervia
