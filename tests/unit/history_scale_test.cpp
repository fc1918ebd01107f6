// The history page at scale: its statement reads the page-order index instead of sorting the table, gives
// exactly the rows and order of the unindexed statement (ties and odd `created_at` texts included), and the
// database stays what a program that knows only the baseline migration can open and write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "repositories/history.hpp"
#include "services/storage/database_init.hpp"
#include "services/logger.hpp"
#include "services/storage/migrations/migrator.hpp"
#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::repo::history;
using test::TempDir;

namespace {

constexpr std::string_view kIndexName = "idx_translation_history_page";

std::vector<std::string> plan_of(Connection& conn, std::string_view sql) {
  std::vector<std::string> details;
  auto st = conn.for_each_row("EXPLAIN QUERY PLAN " + std::string(sql), {10, 0}, [&](const Row& row) -> DbStatus {
    auto d = row.text("detail");
    if (!d) return unexpected(std::move(d).error());
    details.push_back(*d);
    return {};
  });
  EXPECT_TRUE(st) << st.error().text();
  return details;
}

bool mentions(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Every column of every result row, as text, in result order.
std::vector<std::string> rows_of(Connection& conn, std::string_view sql, std::int64_t limit, std::int64_t offset) {
  std::vector<std::string> out;
  auto st = conn.for_each_row(sql, {limit, offset}, [&](const Row& row) -> DbStatus {
    std::string line;
    auto id = row.i64("id");
    if (!id) return unexpected(std::move(id).error());
    line = std::to_string(*id);
    for (const char* column : {"source_text", "translated_text", "provider", "model", "created_at"}) {
      auto v = row.optional_text(column);
      if (!v) return unexpected(std::move(v).error());
      line += "|" + v->value_or("<null>");
    }
    out.push_back(std::move(line));
    return {};
  });
  EXPECT_TRUE(st) << st.error().text();
  return out;
}

// The page statement with every index of the table switched off: the order as written, sorted in full.
std::string unindexed(std::string_view sql) {
  std::string s(sql);
  const std::string from = "FROM translation_history";
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos);
  s.insert(at + from.size(), " NOT INDEXED");
  return s;
}

bool has_index(DbPool& pool) {
  auto found = pool.fetch_optional<std::int64_t>(
      "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'index' AND name = ?", {kIndexName},
      [](const Row& r) { return r.i64("n"); });
  return found && found->value_or(0) == 1;
}

class HistoryScale : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = test::init_db(dir_.path()); }
  std::filesystem::path file() const { return dir_ / "tervia_translator.db"; }
  void exec(const std::string& sql) { test::exec_sql(file(), sql); }
  void add_at(const std::string& created_at_sql, int n = 1) {
    for (int i = 0; i < n; ++i)
      exec("INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, provider, "
           "model, created_at) VALUES ('s', 't', 'en', 'zh-CN', 'p', NULL, " + created_at_sql + ")");
  }

  TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

}  // namespace

TEST_F(HistoryScale, ThePageReadsTheOrderIndexWithoutSortingTheTable) {
  ASSERT_TRUE(has_index(*pool_));
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  const auto plan = plan_of(**conn, page_statement());
  EXPECT_TRUE(mentions(plan, "SCAN translation_history USING INDEX " + std::string(kIndexName)))
      << ::testing::PrintToString(plan);
  EXPECT_FALSE(mentions(plan, "TEMP B-TREE")) << ::testing::PrintToString(plan);
  // The oracle of the next test really is the full sort.
  EXPECT_TRUE(mentions(plan_of(**conn, unindexed(page_statement())), "USE TEMP B-TREE FOR ORDER BY"));
}

TEST_F(HistoryScale, PagesKeepTheWrittenOrderForTiesAndOddTimestamps) {
  // Ties within one second in several spellings, coarser and finer texts, a Julian day number, texts and
  // numbers that are no time at all (they sort last), and a spread of ordinary rows with many ties.
  for (const char* at : {"'2025-03-01 08:00:00'", "'2025-03-01 08:00:00'", "'2025-03-01T08:00:00Z'",
                         "'2025-03-01 08:00:00.999'", "'2025-03-01 10:00:00+02:00'", "'2025-03-01 08:00'",
                         "'2025-03-01'", "'2460000.5'", "'garbage'", "''", "1700000000", "'2025-02-30 12:00:00'",
                         "' 2025-03-01 08:00:00'", "'2025-03-01 08:00:00'", "'9999-12-31 23:59:59'",
                         "'0000-01-01 00:00:00'", "'2025-3-1 8:00:00'", "'2025-03-01t08:00:00'"})
    add_at(at);
  std::mt19937 rng(22);
  std::string batch = "BEGIN;";
  for (int i = 0; i < 400; ++i)
    batch += "INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, created_at) "
             "VALUES ('r" + std::to_string(i) + "', 't', 'en', 'fr', datetime(1740000000 + " +
             std::to_string(rng() % 40) + ", 'unixepoch'));";
  exec(batch + "COMMIT;");
  add_at("'2025-03-01 08:00:00'", 3);

  auto conn = pool_->acquire();
  ASSERT_TRUE(conn);
  const auto sql = page_statement();
  const auto oracle = unindexed(sql);
  for (auto [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1000, 0}, {1, 0}, {7, 0}, {7, 3}, {50, 100}, {10, 415}, {10, 421}, {-1, 0}, {-1, 17}, {0, 0}, {5, -3}}) {
    const auto got = rows_of(**conn, sql, limit, offset);
    EXPECT_EQ(got, rows_of(**conn, oracle, limit, offset)) << "limit " << limit << " offset " << offset;
    if (limit == 1000) {
      EXPECT_EQ(got.size(), 421u);
    }
  }
  // Hand-checked: the year-9999 row leads, and the spellings of one second come highest id first.
  const auto all = rows_of(**conn, sql, -1, 0);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "15|s|t|p|<null>|9999-12-31T23:59:59Z");
  std::vector<std::int64_t> same_second;
  for (const auto& line : all)
    if (line.ends_with("|2025-03-01T08:00:00Z")) same_second.push_back(std::stoll(line));
  std::vector<std::int64_t> expected_prefix = {421, 420, 419, 14};
  ASSERT_GE(same_second.size(), 10u);
  EXPECT_TRUE(std::equal(expected_prefix.begin(), expected_prefix.end(), same_second.begin()));
  EXPECT_TRUE(std::is_sorted(same_second.rbegin(), same_second.rend()));
  for (std::int64_t id : {6, 5, 4, 3, 2, 1}) EXPECT_NE(std::find(same_second.begin(), same_second.end(), id), same_second.end()) << id;
}

TEST_F(HistoryScale, ARowThatSaysNowLeavesTheIndexOutAndThePageCorrect) {
  pool_.reset();
  exec("DROP INDEX idx_translation_history_page;");
  add_at("'2025-03-01 08:00:00'", 2);
  add_at("'now'");
  LOGGER().clear();
  pool_ = test::init_db(dir_.path());  // start-up still succeeds
  EXPECT_FALSE(has_index(*pool_));
  bool logged = false;
  for (const auto& m : test::log_messages()) logged |= m.starts_with("[DB] 创建历史排序索引失败: ");
  EXPECT_TRUE(logged);
  auto rows = page(*pool_, 10, 0);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, 3);  // "now" is the newest

  // Once the row holds a time again, the next start builds the index.
  exec("UPDATE translation_history SET created_at = '2025-03-02 00:00:00' WHERE id = 3;");
  pool_.reset();
  pool_ = test::init_db(dir_.path());
  EXPECT_TRUE(has_index(*pool_));
}

TEST_F(HistoryScale, TheFileStaysOpenAndWritableForAProgramThatKnowsOnlyTheBaseline) {
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    auto mode = (*conn)->fetch_optional<std::string>("PRAGMA journal_mode", {}, [](const Row& r) {
      return r.text("journal_mode");
    });
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->value_or(""), "wal");
    // Every commit is synced before it counts as done.
    auto sync = (*conn)->fetch_optional<std::int64_t>("PRAGMA synchronous", {}, [](const Row& r) {
      return r.i64("synchronous");
    });
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->value_or(-1), 2);
  }
  pool_.reset();

  // A plain connection with SQLite's defaults writes the way such a program does (the default timestamp).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db,
                         "INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang) "
                         "VALUES ('a', 'b', 'en', 'fr');"
                         "UPDATE translation_history SET translated_text = 'c';"
                         "DELETE FROM translation_history WHERE id > 1;",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);

  // Its migration runner finds the one record it knows, with the baseline's checksum, and the file whole.
  auto pool = test::open_pool(file());
  ASSERT_TRUE(run_migrations(*pool, MIGRATOR));
  auto record = pool->fetch_all<std::string>(
      "SELECT version || ':' || description || ':' || success || ':' || hex(checksum) AS r FROM _sqlx_migrations",
      {}, [](const Row& r) { return r.text("r"); });
  ASSERT_TRUE(record);
  std::string checksum;
  for (auto b : MIGRATOR[0].checksum) {
    static const char* digits = "0123456789ABCDEF";
    checksum += digits[b >> 4];
    checksum += digits[b & 15];
  }
  EXPECT_EQ(*record, std::vector<std::string>{"1:baseline:1:" + checksum});
  auto ok = pool->fetch_optional<std::string>("PRAGMA integrity_check", {}, [](const Row& r) {
    return r.text("integrity_check");
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value_or(""), "ok");
  auto rows = page(*pool, 10, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].translated_text, "c");
}
