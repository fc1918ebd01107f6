/*
 * Compares the migrations built into the program with those recorded in the database, then applies
 * the missing ones in ascending version order. All reading and checking happens on one pooled
 * connection, which then passes through a transaction for each pending migration and comes back
 * for the next. A script and its record commit together, so a failure rolls both back and the next
 * run tries that version again.
 */
#include "services/storage/migrations/migrator.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "embedded_migrations.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

std::string_view as_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

constexpr std::string_view kCreateRecordTable =
    "CREATE TABLE IF NOT EXISTS _sqlx_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

DbError refused(std::string message) { return DbError{DbError::Kind::Migrate, 0, std::move(message)}; }

struct Record {
  // The checksum has no fixed length here, so a stored value of the wrong size still loads and is
  // then refused by the comparison.
  std::int64_t version;
  std::vector<std::uint8_t> checksum;
};

}  // namespace

const std::array<Migration, 1> MIGRATOR = {
    Migration{1, "baseline",
              as_text(embedded::migration_0001_baseline_sql, sizeof(embedded::migration_0001_baseline_sql)),
              std::span<const std::uint8_t, 48>(embedded::migration_0001_baseline_checksum)},
};

DbStatus run_migrations(DbPool& pool, std::span<const Migration> migrations) {
  PooledConnection pooled = TRY(pool.acquire());
  Connection& conn = pooled.get();

  // The checks below need the table to exist. A table newly created here is empty, so none of them
  // can refuse on it.
  TRY(conn.execute(kCreateRecordTable));

  const std::optional<std::int64_t> dirty = TRY(conn.fetch_optional<std::int64_t>(
      "SELECT version FROM _sqlx_migrations WHERE success = false ORDER BY version LIMIT 1", {},
      [](const Row& row) { return row.i64("version"); }));
  if (dirty)
    return unexpected(refused("migration " + std::to_string(*dirty) +
                              " is partially applied; fix and remove its row from the `_sqlx_migrations` table"));

  const auto records = TRY(conn.fetch_all<Record>(
      "SELECT version, checksum FROM _sqlx_migrations ORDER BY version", {}, [](const Row& row) -> DbResult<Record> {
        const std::int64_t v = TRY(row.i64("version"));
        auto c = TRY(row.blob("checksum"));
        return Record{v, std::move(c)};
      }));

  // The map sorts by version, so the order of `migrations` does not matter; if a version is listed
  // twice, the later entry wins. Both maps hold pointers, into `migrations` and `records`, which
  // must stay unchanged while they are used.
  std::map<std::int64_t, const Migration*> known;
  for (const auto& m : migrations) known[m.version] = &m;
  std::map<std::int64_t, const Record*> applied;
  for (const auto& r : records) {
    if (!known.contains(r.version))
      return unexpected(refused("migration " + std::to_string(r.version) +
                                " was previously applied but is missing in the resolved migrations"));
    applied[r.version] = &r;
  }
  // Every check comes before the first change, so a refused database stays as it was.
  for (const auto& [version, m] : known) {
    // A version without a record is simply pending. For a recorded one, differing lengths count as
    // a mismatch too.
    auto it = applied.find(version);
    if (it != applied.end() && !std::ranges::equal(it->second->checksum, m->checksum))
      return unexpected(refused("migration " + std::to_string(version) + " was previously applied but has been modified"));
  }

  for (const auto& [version, m] : known) {
    if (applied.contains(version)) continue;
    const auto start = std::chrono::steady_clock::now();
    // The transaction takes the connection over, so `pooled` is empty until the end of the round.
    // An early return before the commit drops `tx`, which rolls back.
    auto tx = TRY(Transaction::begin(std::move(pooled)));
    TRY(tx.conn().execute_script(m->sql));
    TRY(tx.conn().execute(
        "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, TRUE, ?, -1)",
        {version, m->description, SqlParam::Blob(m->checksum.data(), m->checksum.size())}));
    TRY(tx.commit());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // The duration includes the commit, so it can only be stored afterwards, replacing the -1. If
    // this update fails the caller gets an error, but the migration stays applied and the next run
    // skips it.
    TRY(tx.conn().execute("UPDATE _sqlx_migrations SET execution_time = ? WHERE version = ?",
                          {static_cast<std::int64_t>(elapsed), version}));
    // The connection goes back to the caller's handle for the next migration.
    pooled = std::move(tx).release();
  }
  return {};
}

}  // namespace tervia
