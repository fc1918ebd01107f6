/*
 * Implements the translation store on the database pool and the secret store. Profile and key are
 * read in single calls while a translation is prepared; the history row goes through a transaction
 * object from `begin_history`, on which the caller inserts and then commits or rolls back.
 * Database errors are converted at this boundary, so callers never handle `DbError`.
 */
#include "services/translation/translation_store.hpp"

#include <utility>

#include "repositories/history.hpp"
#include "repositories/settings.hpp"
#include "services/storage/database.hpp"
#include "services/secrets/secret_store.hpp"
#include "services/translation/provider_preparation.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

// Keeps the cancelled flag apart from the text, because the translation task ends quietly on a
// cancellation but logs a real failure and still delivers the translation.
StoreFailure store_failure(const DbError& error) { return StoreFailure{error.is_cancelled(), error.text()}; }

class DbHistoryTransaction final : public HistoryTransaction {
 public:
  explicit DbHistoryTransaction(Transaction txn) : txn_(std::move(txn)) {}

  Expected<void, StoreFailure> insert(const HistoryRecord& r, std::stop_token token) override {
    TRY_MAP(repo::history::insert(txn_.conn(), r.source_text, r.translated_text, r.source_lang, r.target_lang,
                                  r.provider, r.model, std::move(token)),
            store_failure);
    return {};
  }

  // Takes no token and reports only text: the translation task finishes its session before
  // committing, so cancellation no longer matters here.
  Expected<void, std::string> commit() override {
    TRY_MAP(txn_.commit(), [](const DbError& e) { return e.text(); });
    return {};
  }

  // The outcome is dropped, as callers roll back only when they are already giving up the row.
  void rollback() override { (void)txn_.rollback(); }

 private:
  Transaction txn_;
};

// Holds nothing but two shared handles set at construction; the preparing task and the translation
// task call it from different threads.
class DbTranslationStore final : public TranslationStore {
 public:
  DbTranslationStore(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secrets)
      : pool_(std::move(pool)), secrets_(std::move(secrets)) {}

  Expected<std::optional<ActiveProviderRow>, AppError> active_provider() override {
    auto row = TRY_MAP(repo::settings::get_active_provider(*pool_), profile_lookup_failure);
    // No enabled profile is a successful empty answer, not a database error, which lets `prepare`
    // choose its own message.
    if (!row) return std::optional<ActiveProviderRow>();
    return std::optional<ActiveProviderRow>(
        ActiveProviderRow{std::move(row->provider_name), std::move(row->model), std::move(row->base_url)});
  }

  Expected<std::optional<std::string>, AppError> read_key(std::string_view provider_id) override {
    return read_profile_key(*secrets_, provider_account(provider_id));
  }

  Expected<std::unique_ptr<HistoryTransaction>, StoreFailure> begin_history(std::stop_token token) override {
    // A token that fires while waiting for the transaction comes back as a cancelled
    // `StoreFailure`.
    Transaction txn = TRY_MAP(pool_->begin(std::move(token)), store_failure);
    return std::unique_ptr<HistoryTransaction>(std::make_unique<DbHistoryTransaction>(std::move(txn)));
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
