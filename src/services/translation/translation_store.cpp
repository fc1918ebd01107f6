#include "services/translation/translation_store.hpp"

#include <utility>

#include "repositories/history.hpp"
#include "repositories/settings.hpp"
#include "services/storage/database.hpp"
#include "services/secrets/secret_store.hpp"

namespace tervia {

namespace {

StoreFailure store_failure(const DbError& error) { return StoreFailure{error.is_cancelled(), error.text()}; }

class DbHistoryTransaction final : public HistoryTransaction {
 public:
  explicit DbHistoryTransaction(Transaction txn) : txn_(std::move(txn)) {}

  Expected<void, StoreFailure> insert(const HistoryRecord& r, std::stop_token token) override {
    auto inserted = repo::history::insert(txn_.conn(), r.source_text, r.translated_text, r.source_lang,
                                          r.target_lang, r.provider, r.model, std::move(token));
    if (!inserted) return unexpected(store_failure(inserted.error()));
    return {};
  }

  Expected<void, std::string> commit() override {
    auto committed = txn_.commit();
    if (!committed) return unexpected(committed.error().text());
    return {};
  }

  void rollback() override { (void)txn_.rollback(); }

 private:
  Transaction txn_;
};

class DbTranslationStore final : public TranslationStore {
 public:
  DbTranslationStore(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secrets)
      : pool_(std::move(pool)), secrets_(std::move(secrets)) {}

  Expected<std::optional<ActiveProviderRow>, AppError> active_provider() override {
    auto row = repo::settings::get_active_provider(*pool_);
    if (!row) return unexpected(AppError::database(row.error().text()));
    if (!*row) return std::optional<ActiveProviderRow>();
    auto& r = **row;
    return std::optional<ActiveProviderRow>(
        ActiveProviderRow{std::move(r.provider_name), std::move(r.model), std::move(r.base_url)});
  }

  Expected<std::optional<std::string>, AppError> read_key(std::string_view provider_id) override {
    auto key = secrets_->get(provider_account(provider_id));
    if (!key) return unexpected(AppError::secret(std::move(key).error()));
    return std::move(*key);
  }

  Expected<std::unique_ptr<HistoryTransaction>, StoreFailure> begin_history(std::stop_token token) override {
    auto txn = pool_->begin(std::move(token));
    if (!txn) return unexpected(store_failure(txn.error()));
    return std::unique_ptr<HistoryTransaction>(std::make_unique<DbHistoryTransaction>(std::move(*txn)));
  }

 private:
  std::shared_ptr<DbPool> pool_;
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace

std::shared_ptr<TranslationStore> make_db_translation_store(std::shared_ptr<DbPool> pool,
                                                            std::shared_ptr<SecretStore> secrets) {
  return std::make_shared<DbTranslationStore>(std::move(pool), std::move(secrets));
}

}  // namespace tervia
