// The history repository, on a real initialised database.
#include "repositories/history.hpp"

#include <gtest/gtest.h>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::repo::history;
using test::TempDir;

namespace {

// Each test gets its own directory and a freshly initialised database. Members are destroyed in
// reverse order, so pool_ must stay declared after dir_ for the fixture to let go of the database
// before the directory.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = test::init_db(dir_.path());
    ASSERT_TRUE(pool_);
  }
  // Commits every row in a transaction of its own, so later calls through pool_ can see it. A
  // failed ASSERT here leaves only add(), and the calling test runs on.
  void add(std::string_view source, std::string_view translated, std::string_view provider = "openai",
           std::string_view model = "gpt") {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert(tx->conn(), source, translated, "en", "zh-CN", provider, model));
    ASSERT_TRUE(tx->commit());
  }
  // Goes through the database file, not pool_, for writes that insert() cannot express, such as a
  // chosen created_at or a trigger.
  void exec(const std::string& sql) { test::exec_sql(dir_ / "tervia_translator.db", sql); }

  TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

}  // namespace

TEST_F(History, StatsOfAnEmptyHistoryAndCharacterCountsOfCjkText) {
  EXPECT_EQ(*stats(*pool_), (HistoryStats{0, 0}));
  add("你好", "Hello");
  add("", "");
  // "你好" and "Hello" make 2 + 5 = 7 characters. The row of empty texts raises the count and adds
  // nothing to the size.
  EXPECT_EQ(*stats(*pool_), (HistoryStats{2, 7}));
  EXPECT_EQ(dump_json(stats(*pool_)->to_json()), R"({"count":2,"size":7})");
}

TEST_F(History, RowsOfTheSameSecondArePagedHigherIdFirst) {
  for (int i = 1; i <= 5; ++i) add("s" + std::to_string(i), "t");
  // Rows 1 to 4 share one second and row 5 lies a second earlier, so the highest id has to come
  // last. Sorting by id alone would fail.
  exec("UPDATE translation_history SET created_at = '2025-03-01 08:00:00';"
       "UPDATE translation_history SET created_at = '2025-03-01 07:59:59' WHERE id = 5;");
  // Pages of two give 4, 3, then 2, 1, then the single row 5: no row is repeated or lost where a
  // page boundary cuts through the tie.
  auto first = *page(*pool_, 2, 0);
  auto second = *page(*pool_, 2, 2);
  auto third = *page(*pool_, 2, 4);
  std::vector<std::int64_t> ids;
  for (const auto* p : {&first, &second, &third})
    for (const auto& e : *p) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3, 2, 1, 5}));
  EXPECT_TRUE(page(*pool_, 10, 5)->empty());
  EXPECT_EQ(first[0].created_at, "2025-03-01T08:00:00Z");
}

TEST_F(History, EntriesAreWrittenInFieldOrderWithNullsForMissingProviderAndModel) {
  add("src", "dst", "zhipu", "GLM-4-Flash");
  // Leaving out provider and model stores NULL in both. The 2030 time puts this row ahead of the
  // one from add().
  exec("INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, created_at) "
       "VALUES ('a', 'b', 'en', 'fr', '2030-01-02 03:04:05')");
  auto rows = *page(*pool_, 10, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(dump_json(rows[0].to_json()),
            R"({"id":2,"source_text":"a","translated_text":"b","source_lang":"en","target_lang":"fr",)"
            R"("provider":null,"model":null,"created_at":"2030-01-02T03:04:05Z"})");
  EXPECT_EQ(rows[1].provider, "zhipu");
  EXPECT_EQ(rows[1].model, "GLM-4-Flash");
  // The time of this row is not known in advance, so only the length of a text like
  // 2030-01-02T03:04:05Z is checked.
  EXPECT_EQ(rows[1].created_at.size(), 20u);
}

TEST_F(History, TextsPastTheAnswerBoundArePagedShortened) {
  // One text sits exactly at the bound of 1,000,000 characters and the other is one character
  // over. Each "译" takes three bytes in UTF-8, so a bound counted in bytes would show.
  const std::string at_bound(1'000'000, 'a');
  std::string past;
  for (int i = 0; i < 1'000'001; ++i) past += "译";
  add(at_bound, past);
  add("short", at_bound);
  auto rows = *page(*pool_, 10, 0);
  ASSERT_EQ(rows.size(), 2u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing texts of megabytes.
  EXPECT_TRUE(rows[0].source_text == "short");
  EXPECT_TRUE(rows[0].translated_text == at_bound);
  EXPECT_TRUE(rows[1].source_text == at_bound);
  // The first 1,000,000 characters, 3,000,000 bytes, remain and the ellipsis comes on top of them.
  // The text exactly at the bound gets none.
  EXPECT_EQ(rows[1].translated_text.size(), 3'000'000u + std::string("…").size());
  EXPECT_TRUE(rows[1].translated_text == past.substr(0, 3'000'000) + "…");
  // The statistics count what is stored.
  EXPECT_EQ(stats(*pool_)->size, 1'000'000u * 2 + 1'000'001u + 5u);
}

TEST_F(History, DeleteAndClearReportTheirCounts) {
  EXPECT_EQ(*clear_all(*pool_), 0u);
  add("a", "b");
  add("c", "d");
  add("e", "f");
  // An id without a row is a success with count 0, not an error.
  EXPECT_EQ(*delete_entry(*pool_, 99), 0u);
  EXPECT_EQ(*delete_entry(*pool_, 2), 1u);
  EXPECT_EQ(*clear_all(*pool_), 2u);
  EXPECT_EQ(stats(*pool_)->count, 0);
}

TEST_F(History, AnInsertIsVisibleOnlyAfterItsCommit) {
  {
    auto tx = *pool_->begin();
    ASSERT_TRUE(insert(tx.conn(), "a", "b", "en", "zh-CN", "p", "m"));
    EXPECT_EQ(stats(*pool_)->count, 0);
    // A clear meanwhile waits for the writer (busy timeout) or sees only committed rows.
  }
  EXPECT_EQ(stats(*pool_)->count, 0);  // dropped: rolled back

  // The stop is requested before insert() is called, so the token is already stopped on entry. The
  // final count of 1 shows that the cancelled call left no row behind.
  std::stop_source stop;
  stop.request_stop();
  auto tx = *pool_->begin();
  auto st = insert(tx.conn(), "a", "b", "en", "zh-CN", "p", "m", stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_cancelled());
  // The same connection still serves the next statement after a cancelled one.
  ASSERT_TRUE(insert(tx.conn(), "a", "b", "en", "zh-CN", "p", "m"));
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(stats(*pool_)->count, 1);
}

TEST_F(History, AFailingInsertReturnsTheDatabaseError) {
  // The trigger makes every insert fail with a known message. The expected 1811 is SQLite's
  // extended code for a trigger constraint, 19 + 7 * 256, not the primary code 19.
  exec("CREATE TRIGGER h BEFORE INSERT ON translation_history BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto tx = *pool_->begin();
  auto st = insert(tx.conn(), "a", "b", "en", "zh-CN", "p", "m");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "error returned from database: (code: 1811) disk says no");
}
