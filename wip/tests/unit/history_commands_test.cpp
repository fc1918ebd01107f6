// History commands: bounded paging, stats, single delete and clear.
#include <gtest/gtest.h>

#include "support/settings_harness.hpp"

using namespace tervia;
using namespace tervia::testing;

namespace {

// Row i gets the text "你好i" and a time i minutes after midnight, so the last row added is the
// newest and the text shows its position.
void add_rows(SettingsHarness& h, int n) {
  for (int i = 0; i < n; ++i)
    h.exec("INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, provider, model, "
           "created_at) VALUES ('你好" + std::to_string(i) + "', 'Hello', 'zh-CN', 'en', 'openai', NULL, "
           "datetime('2024-01-01', '+" + std::to_string(i) + " minutes'))");
}

std::string page_args(std::int64_t limit, std::int64_t offset) {
  return R"({"limit":)" + std::to_string(limit) + R"(,"offset":)" + std::to_string(offset) + "}";
}

}  // namespace

TEST(HistoryCommands, EmptyHistory) {
  SettingsHarness h;
  auto page = h.call("get_history_page", page_args(10, 0));
  ASSERT_TRUE(page.ok) << page.value.dump();
  // An empty table gives an empty array, not an error.
  EXPECT_EQ(page.value, ojson::array());
  EXPECT_EQ(h.call("get_history_stats").value.dump(), R"({"count":0,"size":0})");
  auto cleared = h.call("clear_history");
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value, 0);
}

TEST(HistoryCommands, PagingIsBoundedAndNewestFirst) {
  SettingsHarness h;
  add_rows(h, 205);
  // The limit is held between 1 and 200, and a negative offset counts as 0. With rows 0 to 204,
  // offset 2 starts at 204 - 2 = 202, offset 203 leaves rows 1 and 0, and offset 205 is past the
  // end.
  struct Case { std::int64_t limit, offset; std::size_t size; std::string first; } cases[] = {
      {0, 0, 1, "你好204"},   {-5, 0, 1, "你好204"}, {1000, 0, 200, "你好204"}, {3, -7, 3, "你好204"},
      {3, 2, 3, "你好202"},   {10, 205, 0, ""},      {10, 203, 2, "你好1"},
  };
  for (const auto& c : cases) {
    auto page = h.call("get_history_page", page_args(c.limit, c.offset));
    ASSERT_TRUE(page.ok) << page.value.dump();
    ASSERT_EQ(page.value.size(), c.size) << c.limit << "," << c.offset;
    if (c.size) EXPECT_EQ(page.value[0]["source_text"], c.first) << c.limit << "," << c.offset;
  }
  auto one = h.call("get_history_page", page_args(1, 0)).value[0];
  // Row 204 lies 204 minutes after midnight, which is 03:24, and the answer carries the time in
  // ISO form with a Z.
  EXPECT_EQ(one["created_at"], "2024-01-01T03:24:00Z");
  EXPECT_TRUE(one["model"].is_null());
  auto missing = h.call("get_history_page", R"({"limit":5})");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `offset` for command `get_history_page`: command get_history_page missing "
                           "required key offset");
}

TEST(HistoryCommands, DeleteTwiceAndClear) {
  SettingsHarness h;
  add_rows(h, 3);
  // Size counts characters, not bytes: each row has 3 for "你好i" and 5 for "Hello", so three rows
  // give 24.
  EXPECT_EQ(h.call("get_history_stats").value.dump(), R"({"count":3,"size":)" + std::to_string(3 * 3 + 3 * 5) + "}");
  const auto id = h.number("SELECT MIN(id) AS v FROM translation_history");
  const std::string args = R"({"id":)" + std::to_string(id) + "}";
  EXPECT_EQ(h.call("delete_history_entry", args).value, true);
  // Deleting an entry that is already gone succeeds and answers false.
  EXPECT_EQ(h.call("delete_history_entry", args).value, false);
  auto cleared = h.call("clear_history");
  // Clear answers with the number of rows it removed: 3 added less 1 deleted.
  EXPECT_EQ(cleared.value, 2);
  EXPECT_EQ(h.call("get_history_stats").value.dump(), R"({"count":0,"size":0})");
}

TEST(HistoryCommands, DatabaseFailure) {
  SettingsHarness h;
  // With the table gone, the statements themselves fail, which shows how a database error reaches
  // the page.
  h.exec("DROP TABLE translation_history");
  for (const char* name : {"get_history_stats", "clear_history"}) {
    auto a = h.call(name);
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value["code"], "DB_OPERATION_FAILED");
    EXPECT_EQ(a.value["retryable"], true);
  }
}
