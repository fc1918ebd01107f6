// History commands: bounded paging, stats, single delete and clear.
#include <gtest/gtest.h>

#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

// Rows "你好0" … "你好{n-1}", one minute apart, the last one newest.
void add_rows(SettingsHarness& h, int n) {
  // The recursive seq counts from 0 to n - 1 and one INSERT turns each value into a row. Its first
  // value, 0, comes before the test against n, so even n = 0 adds one row. The model stays NULL,
  // which the paging test relies on.
  h.exec("WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < " + std::to_string(n) +
         ") INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, provider, model, "
         "created_at) SELECT '你好' || i, 'Hello', 'zh-CN', 'en', 'openai', NULL, "
         "datetime('2024-01-01', '+' || i || ' minutes') FROM seq");
}

std::string page_args(std::int64_t limit, std::int64_t offset) {
  return R"({"limit":)" + std::to_string(limit) + R"(,"offset":)" + std::to_string(offset) + "}";
}

}  // namespace

TEST(HistoryCommands, EmptyHistory) {
  SettingsHarness h;
  auto page = h.call("get_history_page", page_args(10, 0));
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value, ojson::array());
  // Comparing the dumped text also fixes the key order and spelling of the answer, not just its
  // values.
  EXPECT_EQ(h.call("get_history_stats").value.dump(), R"({"count":0,"size":0})");
  auto cleared = h.call("clear_history");
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value, 0);
}

TEST(HistoryCommands, PagingIsBoundedAndNewestFirst) {
  SettingsHarness h;
  add_rows(h, 205);
  // The 205 rows are numbered 0 to 204. Limits 0 and -5 act as 1, 1000 is cut to 200, and offset
  // -7 acts as 0. Offset 2 skips 204 and 203, so that page starts at 202; offset 203 leaves only
  // rows 1 and 0; offset 205 gives an empty array, not an error.
  struct Case { std::int64_t limit, offset; std::size_t size; std::string first; } cases[] = {
      {0, 0, 1, "你好204"},   {-5, 0, 1, "你好204"}, {1000, 0, 200, "你好204"}, {3, -7, 3, "你好204"},
      {3, 2, 3, "你好202"},   {10, 205, 0, ""},      {10, 203, 2, "你好1"},
  };
  for (const auto& c : cases) {
    auto page = h.call("get_history_page", page_args(c.limit, c.offset));
    ASSERT_TRUE(page.ok) << page.value.dump();
    ASSERT_EQ(page.value.size(), c.size) << c.limit << "," << c.offset;
    if (c.size) {
      EXPECT_EQ(page.value[0]["source_text"], c.first) << c.limit << "," << c.offset;
    }
  }
  EXPECT_EQ(h.call("get_history_page", page_args(3, -7)).value, h.call("get_history_page", page_args(3, 0)).value);
  auto one = h.call("get_history_page", page_args(1, 0)).value[0];
  // Row 204 lies 204 minutes after midnight, which is 3 h 24 min. It was stored in SQLite's
  // datetime form and comes back with the T and Z.
  EXPECT_EQ(one["created_at"], "2024-01-01T03:24:00Z");
  EXPECT_TRUE(one["model"].is_null());
  auto missing = h.call("get_history_page", R"({"limit":5})");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `offset` for command `get_history_page`: command get_history_page missing "
                           "required key offset");
  // A string, a fraction and 2^63, one more than a signed 64-bit integer can hold. The offset is
  // refused here, not clamped as -7 is.
  for (const char* bad : {R"({"limit":"10","offset":0})", R"({"limit":1.5,"offset":0})",
                          R"({"limit":10,"offset":9223372036854775808})"}) {
    auto refused = h.call("get_history_page", bad);
    ASSERT_FALSE(refused.ok) << bad;
    EXPECT_TRUE(refused.value.is_string()) << bad;
  }
}

TEST(HistoryCommands, DeleteTwiceAndClear) {
  SettingsHarness h;
  add_rows(h, 3);
  // Size counts characters, not bytes: each source text has 3 and each "Hello" 5, so 3 * 3 + 3 * 5
  // = 24.
  EXPECT_EQ(h.call("get_history_stats").value.dump(), R"({"count":3,"size":)" + std::to_string(3 * 3 + 3 * 5) + "}");
  const auto id = h.number("SELECT MIN(id) AS v FROM translation_history");
  const std::string args = R"({"id":)" + std::to_string(id) + "}";
  EXPECT_EQ(h.call("delete_history_entry", args).value, true);
  // Deleting an id that is already gone is a successful call that answers false.
  EXPECT_EQ(h.call("delete_history_entry", args).value, false);
  auto cleared = h.call("clear_history");
  EXPECT_EQ(cleared.value, 2);
  EXPECT_EQ(h.call("get_history_stats").value.dump(), R"({"count":0,"size":0})");
}

TEST(HistoryCommands, DatabaseFailure) {
  SettingsHarness h;
  h.exec("DROP TABLE translation_history; DROP TABLE translation_history_totals");
  // The arguments are all well formed, so what fails is the database. That answers an object with
  // a code and a retryable flag, whereas refused arguments answer a plain string.
  for (auto [name, args] : {std::pair{"get_history_page", R"({"limit":5,"offset":0})"}, {"get_history_stats", "{}"},
                            {"delete_history_entry", R"({"id":1})"}, {"clear_history", "{}"}}) {
    auto a = h.call(name, args);
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value["code"], "DB_OPERATION_FAILED");
    EXPECT_EQ(a.value["retryable"], true);
  }
}
