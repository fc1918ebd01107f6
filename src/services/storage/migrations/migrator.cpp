#include "services/storage/migrations/migrator.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "embedded_migrations.hpp"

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
  auto pooled = pool.acquire();
  if (!pooled) return unexpected(std::move(pooled).error());
  Connection& conn = pooled->get();

  if (auto r = conn.execute(kCreateRecordTable); !r) return unexpected(std::move(r).error());

  auto dirty = conn.fetch_optional<std::int64_t>(
      "SELECT version FROM _sqlx_migrations WHERE success = false ORDER BY version LIMIT 1", {},
      [](const Row& row) { return row.i64("version"); });
  if (!dirty) return unexpected(std::move(dirty).error());
  if (*dirty)
    return unexpected(refused("migration " + std::to_string(**dirty) +
                              " is partially applied; fix and remove its row from the `_sqlx_migrations` table"));

  auto records = conn.fetch_all<Record>(
      "SELECT version, checksum FROM _sqlx_migrations ORDER BY version", {}, [](const Row& row) -> DbResult<Record> {
        auto v = row.i64("version");
        if (!v) return unexpected(std::move(v).error());
        auto c = row.blob("checksum");
        if (!c) return unexpected(std::move(c).error());
        return Record{*v, std::move(*c)};
      });
  if (!records) return unexpected(std::move(records).error());

  std::map<std::int64_t, const Migration*> known;
  for (const auto& m : migrations) known[m.version] = &m;
  std::map<std::int64_t, const Record*> applied;
  for (const auto& r : *records) {
    if (!known.contains(r.version))
      return unexpected(refused("migration " + std::to_string(r.version) +
                                " was previously applied but is missing in the resolved migrations"));
    applied[r.version] = &r;
  }
  // Every check comes before the first change, so a refused database stays as it was.
  for (const auto& [version, m] : known) {
    auto it = applied.find(version);
    if (it != applied.end() && !std::ranges::equal(it->second->checksum, m->checksum))
      return unexpected(refused("migration " + std::to_string(version) + " was previously applied but has been modified"));
  }

  for (const auto& [version, m] : known) {
    if (applied.contains(version)) continue;
    const auto start = std::chrono::steady_clock::now();
    auto tx = Transaction::begin(std::move(*pooled));
    if (!tx) return unexpected(std::move(tx).error());
    if (auto st = tx->conn().execute_script(m->sql); !st) return st;
    auto ins = tx->conn().execute(
        "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, TRUE, ?, -1)",
        {version, m->description, SqlParam::Blob(m->checksum.data(), m->checksum.size())});
    if (!ins) return unexpected(std::move(ins).error());
    if (auto st = tx->commit(); !st) return st;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    auto upd = tx->conn().execute("UPDATE _sqlx_migrations SET execution_time = ? WHERE version = ?",
                                  {static_cast<std::int64_t>(elapsed), version});
    if (!upd) return unexpected(std::move(upd).error());
    // The connection goes back to the caller's handle for the next migration.
    *pooled = std::move(*tx).release();
  }
  return {};
}

}  // namespace tervia
