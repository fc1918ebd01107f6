/*
 * Connects the translation service to the database pool and the key store, turning repository,
 * pool and key-store results into the service's own types. A history transaction goes out as an
 * interface pointer that owns its database transaction; the translation task inserts one row
 * through it, then commits or rolls back. Failures of begin and insert carry a cancelled flag
 * beside their text, so the task can tell a stopped session from a database error. The last
 * constructor joins this store with the provider registry to form the service.
 */
#include "services/translation_store_db.hpp"

#include "repositories/history.hpp"
#include "repositories/settings.hpp"
#include "services/provider_registry.hpp"
#include "services/translation_service.hpp"

namespace tervia {

namespace {

// Keeps the cancelled flag apart from the text, because the task ends silently on a cancelled
// failure but logs any other one and carries on.
StoreFailure store_failure(const DbError& error) { return StoreFailure{error.is_cancelled(), error.text()}; }

class DbHistoryTransaction final : public HistoryTransaction {
 public:
  explicit DbHistoryTransaction(Transaction tx) : tx_(std::move(tx)) {}

  // The statement is interrupted as soon as `token` fires; the transaction then stays open until the caller
  // rolls it back (or drops it, which rolls it back too).
  Expected<void, StoreFailure> insert(const HistoryRecord& r, std::stop_token token) override {
    auto done = repo::history::insert(tx_.conn(), r.source_text, r.translated_text, r.source_lang, r.target_lang,
                                      r.provider, r.model, std::move(token));
    if (!done) return unexpected(store_failure(done.error()));
    return {};
  }

  Expected<void, std::string> commit() override {
    auto done = tx_.commit();
    if (!done) return unexpected(done.error().text());
    return {};
  }

  // The result is dropped on purpose: callers have already given up on the row and have nothing
  // left to do if this fails.
  void rollback() override { (void)tx_.rollback(); }

 private:
  Transaction tx_;
};

}  // namespace

DbTranslationStore::DbTranslationStore(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secrets)
    : pool_(std::move(pool)), secrets_(std::move(secrets)) {}

Expected<std::optional<ActiveProviderRow>, AppError> DbTranslationStore::active_provider() {
  auto row = repo::settings::get_active_provider(*pool_);
  if (!row) return unexpected(AppError::database(row.error().text()));
  // Two layers: the outer value says the query worked, the inner one whether a profile is active.
  // No active profile is an empty success, not an error.
  if (!*row) return std::optional<ActiveProviderRow>();
  auto& r = **row;
  return std::optional<ActiveProviderRow>(
      ActiveProviderRow{std::move(r.provider_name), std::move(r.model), std::move(r.base_url)});
}

Expected<std::optional<std::string>, AppError> DbTranslationStore::read_key(std::string_view provider_id) {
  auto key = secrets_->get(provider_account(provider_id));
  if (!key) return unexpected(AppError::secret(std::move(key).error()));
  return std::move(key).value();
}

Expected<std::unique_ptr<HistoryTransaction>, StoreFailure> DbTranslationStore::begin_history(
    std::stop_token token) {
  auto tx = pool_->begin(std::move(token));
  if (!tx) return unexpected(store_failure(tx.error()));
  return std::unique_ptr<HistoryTransaction>(std::make_unique<DbHistoryTransaction>(std::move(*tx)));
}

// The program's service: the database- and key-store-backed store and the registry's providers.
TranslationService::TranslationService(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secrets)
    : TranslationService(std::make_shared<DbTranslationStore>(std::move(pool), std::move(secrets)),
                         [](const ProviderConfig& config) { return ProviderRegistry::create(config); }) {}

}  // namespace tervia
