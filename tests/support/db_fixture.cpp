/*
 * Opens and prepares real SQLite files for tests, runs raw SQL on them and turns their contents
 * into text. Failures are reported through gtest, and the two pool helpers also return null then.
 * The dump goes straight to the SQLite C API on its own read-only handle, apart from the pool.
 */
#include "support/db_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "services/storage/database_init.hpp"
#include "services/logger.hpp"

namespace tervia::test {

std::shared_ptr<DbPool> open_pool(const std::filesystem::path& file, std::size_t max_connections,
                                  std::chrono::milliseconds acquire_timeout) {
  auto options = app_pool_options(file);
  options.max_connections = max_connections;
  options.acquire_timeout = acquire_timeout;
  auto pool = DbPool::open(options);
  // A non-fatal check, because gtest's fatal ones need a void function; the caller gets null and
  // has to stop by itself.
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().text());
  return pool ? *pool : nullptr;
}

std::shared_ptr<DbPool> init_db(const std::filesystem::path& data_dir) {
  auto pool = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return data_dir; });
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
  return pool ? *pool : nullptr;
}

void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  auto conn = Connection::open(file, {});
  // A fatal check leaves just this function; the calling test carries on unless it looks for the
  // failure.
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto st = (*conn)->execute_script(sql);
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

std::string dump_database(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return "<cannot open>";
  }
  std::string out;
  // Appends the rows of one query to `out` and returns their first column. A query that cannot be
  // prepared leaves an error line in the dump instead of failing the test.
  auto run = [&](const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out += "<error " + sql + ">\n";
      return std::vector<std::string>{};
    }
    std::vector<std::string> first_column;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          out += "NULL";
        } else {
          // Reading as a blob keeps embedded NUL bytes, and numbers arrive as their text. The row
          // (1, NULL) becomes '1'|NULL, and the text '1' looks the same as the number. An empty
          // value gives a null pointer, hence the check before appending.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          out += '\'';
          if (p) out.append(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
          out += '\'';
        }
        out += i + 1 < sqlite3_column_count(stmt) ? "|" : "\n";
      }
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      first_column.emplace_back(name ? name : "");
    }
    sqlite3_finalize(stmt);
    return first_column;
  };
  const auto tables = run("SELECT name, type, sql FROM sqlite_master ORDER BY name");
  for (const auto& t : tables) {
    // Skips SQLite's internal objects and names starting with idx_; their schema rows are already
    // in the dump from the query above.
    if (t.rfind("sqlite_", 0) == 0 || t.rfind("idx_", 0) == 0) continue;
    out += "-- " + t + "\n";
    // A fixed row order keeps dumps of equal content equal.
    run("SELECT * FROM \"" + t + "\" ORDER BY rowid");
  }
  sqlite3_close(db);
  return out;
}

std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  for (const auto& e : LOGGER().get_logs()) out.push_back(e.message);
  return out;
}

}  // namespace tervia::test
