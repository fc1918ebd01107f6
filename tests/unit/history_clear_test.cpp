// The history's running totals and its batched clear, on a real database file: the totals agree with the
// rows after every kind of write, the statistics read the totals instead of the texts, and a clear leaves
// the write lock free between its batches, keeps rows written meanwhile and stops with whole rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "repositories/history.hpp"
#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::repo::history;
using test::TempDir;

namespace {

class HistoryClear : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = test::init_db(dir_.path());
    ASSERT_TRUE(pool_);
  }
  std::filesystem::path file() const { return dir_ / "tervia_translator.db"; }

  DbStatus add(std::string_view source, std::string_view translated) {
    auto tx = TRY(pool_->begin());
    TRY(insert(tx.conn(), source, translated, "en", "zh-CN", "openai", "gpt"));
    return tx.commit();
  }
  void add_rows(int n, std::string_view text = "文本") {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(add(std::string(text) + std::to_string(i), "translation"));
  }
  // The count and size summed over the rows themselves.
  HistoryStats walked() {
    auto row = pool_->fetch_optional<HistoryStats>(
        "SELECT COUNT(*) AS count, COALESCE(SUM(LENGTH(source_text) + LENGTH(translated_text)), 0) AS size "
        "FROM translation_history",
        {}, [](const Row& r) -> DbResult<HistoryStats> { return HistoryStats{TRY(r.i64("count")), TRY(r.i64("size"))}; });
    EXPECT_TRUE(row);
    return row->value_or(HistoryStats{});
  }
  void expect_totals_agree() {
    auto s = stats(*pool_);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, walked());
  }
  // A write on a connection of its own that does not wait at all: it fails while anyone holds the lock.
  int write_without_waiting(const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
  }

  TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

}  // namespace

TEST_F(HistoryClear, TotalsAgreeWithTheRowsAfterEveryKindOfWrite) {
  expect_totals_agree();
  EXPECT_EQ(*stats(*pool_), (HistoryStats{0, 0}));
  add_rows(5);
  ASSERT_TRUE(add("你好", "Hello"));
  EXPECT_EQ(*stats(*pool_), (HistoryStats{6, 5 * 14 + 7}));
  const struct {
    const char* name;
    const char* sql;
  } writes[] = {
      {"update of a text", "UPDATE translation_history SET translated_text = '更长的译文内容' WHERE id = 2"},
      {"update of another column", "UPDATE translation_history SET model = 'other'"},
      {"delete of one row", "DELETE FROM translation_history WHERE id = 3"},
      {"insert by plain SQL", "INSERT INTO translation_history (source_text, translated_text, source_lang, "
                              "target_lang) VALUES ('x', 'yz', 'en', 'fr')"},
      {"rolled-back insert", "BEGIN; INSERT INTO translation_history (source_text, translated_text, source_lang, "
                             "target_lang) VALUES ('gone', 'gone', 'en', 'fr'); ROLLBACK;"},
      {"delete of every row", "DELETE FROM translation_history"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    test::exec_sql(file(), w.sql);
    expect_totals_agree();
  }
  add_rows(3);
  EXPECT_EQ(*delete_entry(*pool_, 100), 0u);
  expect_totals_agree();
  EXPECT_EQ(*clear_all(*pool_), 3u);
  EXPECT_EQ(*stats(*pool_), (HistoryStats{0, 0}));
}

TEST_F(HistoryClear, AFileWithoutTotalsIsSummedOnceAndTheStatisticsThenReadOnlyTheTotals) {
  add_rows(4);
  // A file written before the totals existed.
  test::exec_sql(file(), "DROP TABLE translation_history_totals;"
                         "DROP TRIGGER translation_history_totals_insert;"
                         "DROP TRIGGER translation_history_totals_delete;"
                         "DROP TRIGGER translation_history_totals_update;");
  // Until they are set up the statistics sum the rows.
  EXPECT_EQ(*stats(*pool_), walked());
  pool_.reset();
  pool_ = test::init_db(dir_.path());
  ASSERT_TRUE(pool_);
  expect_totals_agree();
  ASSERT_TRUE(add("a", "b"));
  expect_totals_agree();

  // The statistics come from the total alone: a total set apart from the rows shows as it is, and a later
  // start does not sum the rows again.
  test::exec_sql(file(), "UPDATE translation_history_totals SET row_count = 1000, text_size = 99");
  pool_.reset();
  pool_ = test::init_db(dir_.path());
  ASSERT_TRUE(pool_);
  EXPECT_EQ(*stats(*pool_), (HistoryStats{1000, 99}));
}

TEST_F(HistoryClear, TheWriteLockIsFreeBetweenBatchesAndRowsWrittenMeanwhileStay) {
  add_rows(300);
  int batches = 0;
  ClearOptions options;
  options.first_batch_rows = 8;
  options.after_batch = [&](std::uint64_t) {
    ++batches;
    EXPECT_EQ(write_without_waiting("INSERT INTO translation_history (source_text, translated_text, source_lang, "
                                    "target_lang) VALUES ('during', 'the clear', 'en', 'fr')"),
              SQLITE_OK);
  };
  auto cleared = clear_all(*pool_, {}, options);
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(*cleared, 300u);
  EXPECT_GT(batches, 1);
  auto left = page(*pool_, 200, 0);
  ASSERT_TRUE(left);
  EXPECT_EQ(static_cast<int>(left->size()), batches);
  for (const auto& e : *left) EXPECT_EQ(e.source_text, "during");
  expect_totals_agree();
}

TEST_F(HistoryClear, AWriterRunningThroughoutAClearLosesNoRow) {
  add_rows(600);
  std::atomic<bool> started = false;
  std::atomic<bool> done = false;
  int written = 0;
  int failed = 0;
  std::string first_failure;
  // The way a translation records its row: a transaction on the pool with its busy timeout.
  std::thread writer([&] {
    started.wait(false);
    while (!done.load() && written < 5000) {
      if (auto st = add("written during", "the clear"); st) {
        ++written;
      } else {
        if (failed++ == 0) first_failure = st.error().text();
      }
      // One translation after another, not a tight loop that would hold the lock itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ClearOptions options;
  options.first_batch_rows = 16;
  options.after_batch = [&](std::uint64_t) {
    started = true;
    started.notify_one();
  };
  auto cleared = clear_all(*pool_, {}, options);
  done = true;
  started = true;
  started.notify_one();
  writer.join();
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(*cleared, 600u);
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(stats(*pool_)->count, written);
  expect_totals_agree();
}

TEST_F(HistoryClear, AStoppedClearKeepsWholeRowsAndTheTotalsAgree) {
  const std::string long_text(20000, 'x');
  add_rows(100, long_text);
  std::stop_source stop;
  std::uint64_t deleted_before_stop = 0;
  ClearOptions options;
  options.first_batch_rows = 10;
  options.after_batch = [&](std::uint64_t deleted) {
    if (deleted_before_stop == 0) {
      deleted_before_stop = deleted;
      stop.request_stop();
    }
  };
  auto cleared = clear_all(*pool_, stop.get_token(), options);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().is_cancelled());
  ASSERT_GT(deleted_before_stop, 0u);
  auto left = page(*pool_, 200, 0);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 100u - deleted_before_stop);
  // The oldest rows went first; the rest are whole.
  for (const auto& e : *left) {
    EXPECT_GT(e.id, static_cast<std::int64_t>(deleted_before_stop));
    EXPECT_EQ(e.source_text, long_text + std::to_string(e.id - 1));
    EXPECT_EQ(e.translated_text, "translation");
  }
  expect_totals_agree();

  // A stop requested before the start deletes nothing.
  auto refused = clear_all(*pool_, stop.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(page(*pool_, 200, 0)->size(), left->size());
}
