/*
 * Copies the old encrypted keys into the key store first and touches the database only afterwards.
 * Each table is read, decrypted, stored and verified row by row, giving a list of what was moved;
 * that list then drives the blanking of the columns and the completion mark in a single
 * transaction. A failure at any point leaves the columns filled and the mark unset, so a later
 * call starts over from the same rows.
 */
#include "services/secrets/secret_migration.hpp"

#include <openssl/crypto.h>

#include "repositories/settings.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

struct TableSql {
  std::string_view name;
  std::string_view rows_to_move;
  std::string_view clear_row;
  std::string (*account)(std::string_view);
};

// Both update statements take the provider name and then the old value, so one loop can serve both
// tables. Matching on the old value as well means that a row edited since it was read is not
// blanked.
const TableSql& sql_for(LegacyTable table) {
  static const TableSql providers{
      "provider_configs", "SELECT provider_name, api_key FROM provider_configs WHERE TRIM(api_key) <> ''",
      "UPDATE provider_configs SET api_key = '', updated_at = CURRENT_TIMESTAMP WHERE provider_name = ? AND "
      "api_key = ?",
      &provider_account};
  static const TableSql speech{
      "speech_provider_configs",
      "SELECT provider_name, api_key FROM speech_provider_configs WHERE TRIM(api_key) <> ''",
      "UPDATE speech_provider_configs SET api_key = '', updated_at = CURRENT_TIMESTAMP WHERE provider_name = ? AND "
      "api_key = ?",
      &speech_account};
  return table == LegacyTable::ProviderConfigs ? providers : speech;
}

constexpr std::string_view kCompletionMark =
    "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, 'true', CURRENT_TIMESTAMP)";

struct LegacyRow {
  std::string provider_name;
  std::string api_key;
};

// Wipes the decrypted key from memory when it goes out of scope.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string db_text(const DbError& e) { return e.text(); }

}  // namespace

std::string_view legacy_table_name(LegacyTable table) { return sql_for(table).name; }

// Stops at the first row that fails. Keys already stored by then stay in the store; a rerun sets
// them again from the columns, which are still filled.
Expected<std::vector<PreparedMigration>, std::string> prepare_table_migration(DbPool& pool, SecretStore& store,
                                                                              LegacyTable table,
                                                                              const std::optional<LegacyKey>& key) {
  const TableSql& sql = sql_for(table);
  auto rows = TRY_MAP(pool.fetch_all<LegacyRow>(sql.rows_to_move, {}, [](const Row& r) -> DbResult<LegacyRow> {
    auto name = TRY(r.text("provider_name"));
    auto value = TRY(r.text("api_key"));
    return LegacyRow{std::move(name), std::move(value)};
  }), db_text);

  std::vector<PreparedMigration> prepared;
  for (auto& row : rows) {
    auto decrypted = decrypt_api_key(row.api_key, key);
    if (!decrypted)
      return unexpected("迁移 " + row.provider_name + " 的旧 API Key 失败，原数据已保留: " + decrypted.error());
    // A local of the loop body, so the key text is wiped at the end of each round and on every
    // early return below.
    const Wiped plain{std::move(decrypted).value()};
    const std::string account = sql.account(row.provider_name);
    TRY(store.set(account, plain.text));
    // Kept in place (no TRY) so the read-back copy of the key is the one wiped below.
    auto back = store.get(account);
    if (!back) return unexpected(std::move(back).error());
    // Compared before the wipe on the next line, which overwrites the copy being compared.
    const bool same = *back && **back == plain.text;
    if (*back) OPENSSL_cleanse((*back)->data(), (*back)->size());
    if (!same) return unexpected("迁移 " + row.provider_name + " 的 API Key 后校验失败");
    // The old value is kept exactly as read, without trimming, because the update must match the
    // column with it.
    prepared.push_back(PreparedMigration{std::move(row.provider_name), std::move(row.api_key), table});
  }
  return prepared;
}

// With no rows to move, this succeeds even without a configured key and still writes the mark.
// With a row to move and no key, it fails and leaves the mark unset, so the next call tries again.
Expected<void, std::string> migrate_legacy_secrets(DbPool& pool, SecretStore& store,
                                                   const std::optional<LegacyKey>& key) {
  const auto mark = TRY_MAP(repo::settings::get_value(pool, kSecretsMigratedKey), db_text);
  if (mark && *mark == "true") return {};

  auto moved = TRY(prepare_table_migration(pool, store, LegacyTable::ProviderConfigs, key));
  auto speech = TRY(prepare_table_migration(pool, store, LegacyTable::SpeechProviderConfigs, key));
  moved.insert(moved.end(), std::make_move_iterator(speech.begin()), std::make_move_iterator(speech.end()));

  // Any return before the commit drops the transaction: nothing is cleared and no mark is written.
  auto tx = TRY_MAP(pool.begin(), db_text);
  for (const auto& m : moved) {
    const std::uint64_t changed =
        TRY_MAP(tx.conn().execute(sql_for(m.table).clear_row, {m.provider_name, m.legacy_value}), db_text);
    // Zero means the row was changed or removed after it was read. If that happens to the second
    // of two keys, the blanking of the first is dropped too.
    if (changed != 1)
      return unexpected("迁移 " + m.provider_name + " 的 API Key 时原配置已变化，数据库原数据已保留");
  }
  TRY_MAP(tx.conn().execute(kCompletionMark, {kSecretsMigratedKey}), db_text);
  TRY_MAP(tx.commit(), db_text);
  return {};
}

}  // namespace tervia
