// The settings and provider repositories, on a real initialised database.
#include "repositories/settings.hpp"

#include <gtest/gtest.h>

#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::repo::settings;
using test::TempDir;

namespace {

// Each test gets its own temporary directory and a freshly initialised database, so rows and
// triggers do not carry over between tests.
class Repositories : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = test::init_db(dir_.path());
    ASSERT_TRUE(pool_);
  }
  std::filesystem::path file() const { return dir_ / "tervia_translator.db"; }
  // Runs SQL on the database file directly, not through the repository functions, to set up states
  // those would not write.
  void exec(const std::string& sql) { test::exec_sql(file(), sql); }
  std::string text_of(const std::string& sql) {
    auto v = pool_->fetch_optional<std::string>(sql, {}, [](const Row& r) { return r.text("v"); });
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    return v && *v ? **v : "<none>";
  }

  // Declared before the pool so that it is destroyed after it: the connections go before the
  // directory does.
  TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

}  // namespace

TEST_F(Repositories, SettingsValuesReadNoneEmptyAndSavedTexts) {
  EXPECT_EQ(*get_value(*pool_, "theme"), std::nullopt);
  // The same key appears twice on purpose. The later pair wins, and the count of 2 below shows
  // that it replaced the first row instead of adding another.
  ASSERT_TRUE(save_values(*pool_, {{"theme", "light"}, {"locale", ""}, {"theme", " dark "}}));
  EXPECT_EQ(*get_value(*pool_, "theme"), " dark ");  // later pairs replace, nothing is trimmed
  EXPECT_EQ(*get_value(*pool_, "locale"), "");
  EXPECT_EQ(text_of("SELECT COUNT(*) || '' AS v FROM settings WHERE updated_at IS NOT NULL"), "2");
}

TEST_F(Repositories, SaveValuesIsOneTransaction) {
  // The trigger refuses the second of the two pairs, after the first has already been written.
  exec("CREATE TRIGGER no_bad BEFORE INSERT ON settings WHEN NEW.key = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto st = save_values(*pool_, {{"theme", "light"}, {"bad", "x"}});
  ASSERT_FALSE(st);
  // The accepted pair is gone as well, so a caller never finds half of its settings saved.
  EXPECT_EQ(*get_value(*pool_, "theme"), std::nullopt);
}

TEST_F(Repositories, SavingAnEnabledProviderDisablesTheOthersAndBecomesActive) {
  // An old fixed time on every row makes it visible afterwards which rows the save has touched.
  exec("UPDATE provider_configs SET updated_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(save_provider(*pool_, {"openai", 1, "gpt-4o", std::nullopt}));
  auto active = *get_active_provider(*pool_);
  EXPECT_EQ(active, (ProviderRecord{"openai", 1, "gpt-4o", std::nullopt}));  // no base URL stores NULL
  EXPECT_EQ(text_of("SELECT group_concat(provider_name) AS v FROM provider_configs WHERE enabled = 1"), "openai");
  // The row it disabled got a new time; untouched rows kept theirs.
  EXPECT_EQ(text_of("SELECT (updated_at > '2020-01-01 00:00:00') || '' AS v FROM provider_configs WHERE provider_name = 'zhipu'"), "1");
  EXPECT_EQ(text_of("SELECT updated_at AS v FROM provider_configs WHERE provider_name = 'claude'"), "2020-01-01 00:00:00");
}

TEST_F(Repositories, SavingADisabledRecordTouchesNoOtherRow) {
  ASSERT_TRUE(save_provider(*pool_, {"zhipu", 0, "GLM-4-Flash", std::nullopt}));
  // The seeded active row was zhipu. Saving it as disabled leaves no active provider, and no other
  // row takes its place.
  EXPECT_EQ(*get_active_provider(*pool_), std::nullopt);
  ASSERT_TRUE(save_provider(*pool_, {"openai", 0, "x", "https://example.test/v1"}));
  EXPECT_EQ(*get_active_provider(*pool_), std::nullopt);
}

TEST_F(Repositories, NewRowsGetAnEmptyKeyAndExistingRowsKeepTheirs) {
  // Puts a value in the key column that save_provider has no field for, to show that an update
  // leaves the column alone.
  exec("UPDATE provider_configs SET api_key = 'legacy' WHERE provider_name = 'openai'");
  ASSERT_TRUE(save_provider(*pool_, {"openai", 0, "m", std::nullopt}));
  ASSERT_TRUE(save_provider(*pool_, {"custom-1", 0, "m", "https://c.test"}));
  EXPECT_EQ(text_of("SELECT api_key AS v FROM provider_configs WHERE provider_name = 'openai'"), "legacy");
  // NULL joined with any text is NULL, so getting "|" proves that the new row holds an empty
  // string and not NULL.
  EXPECT_EQ(text_of("SELECT api_key || '|' AS v FROM provider_configs WHERE provider_name = 'custom-1'"), "|");
  EXPECT_EQ(*get_provider(*pool_, "custom-1"), (ProviderRecord{"custom-1", 0, "m", "https://c.test"}));
  EXPECT_EQ(*get_provider(*pool_, "nobody"), std::nullopt);
}

TEST_F(Repositories, AFailedWriteLeavesTheOtherRowsEnabledAsBefore) {
  // The refused row would have been the enabled one, so this covers the case where the other rows
  // might already have been switched off.
  exec("CREATE TRIGGER no_bad BEFORE INSERT ON provider_configs WHEN NEW.provider_name = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto st = save_provider(*pool_, {"bad", 1, "m", std::nullopt});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "error returned from database: (code: 1811) refused");
  // zhipu is still active: a failed save must not leave the user with no provider at all.
  EXPECT_EQ(get_active_provider(*pool_)->value().provider_name, "zhipu");
}

TEST_F(Repositories, ListsAreInByteOrderAndDeleteOfAMissingIdIsNoFailure) {
  ASSERT_TRUE(save_provider(*pool_, {"Zed", 0, "", std::nullopt}));
  auto list = *list_providers(*pool_);
  // The eight seeded rows plus the one just added.
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list.front().provider_name, "Zed");  // capitals sort before small letters
  EXPECT_EQ(list[1].provider_name, "claude");
  EXPECT_TRUE(delete_provider(*pool_, "Zed"));
  // The second call finds no row and still succeeds, so callers need not check that the id exists.
  EXPECT_TRUE(delete_provider(*pool_, "Zed"));
  EXPECT_EQ(list_providers(*pool_)->size(), 8u);
}

TEST_F(Repositories, TheActiveRowIsTheNewestEnabledOneTiesByName) {
  // Without the single-enabled index two enabled rows can exist (a database from elsewhere).
  exec("DROP INDEX idx_provider_configs_single_enabled;"
       "UPDATE provider_configs SET enabled = 1, updated_at = '2024-01-01 00:00:00' WHERE provider_name IN ('openai', 'deepseek');"
       "UPDATE provider_configs SET enabled = 0 WHERE provider_name = 'zhipu';");
  // Both rows have the same time here, so the name decides: deepseek comes before openai.
  EXPECT_EQ(get_active_provider(*pool_)->value().provider_name, "deepseek");
  // One second newer is enough to beat the name order. The time is also written with a T, and must
  // still count as the later one.
  exec("UPDATE provider_configs SET updated_at = '2024-01-01T00:00:01' WHERE provider_name = 'openai'");
  EXPECT_EQ(get_active_provider(*pool_)->value().provider_name, "openai");
}

TEST_F(Repositories, SpeechRowsFollowTheSameRules) {
  // No speech provider is seeded, so unlike the translation rows these start with nothing active.
  EXPECT_EQ(*get_active_speech_provider(*pool_), std::nullopt);
  const SpeechProviderRecord custom{"other", 1, "tts-1", std::nullopt, "alloy", "mp3"};
  ASSERT_TRUE(save_speech_provider(*pool_, custom));
  EXPECT_EQ(*get_active_speech_provider(*pool_), custom);
  ASSERT_TRUE(save_speech_provider(*pool_, {"xiaomi", 1, "mimo-v2-tts", "https://x.test", "v", "wav"}));
  EXPECT_EQ(get_active_speech_provider(*pool_)->value().provider_name, "xiaomi");
  // Saving xiaomi as enabled has switched this row off, but it stays in the table and in the list.
  EXPECT_EQ(get_speech_provider(*pool_, "other")->value().enabled, 0);
  auto list = *list_speech_providers(*pool_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].provider_name, "other");
  EXPECT_EQ(text_of("SELECT api_key || '|' AS v FROM speech_provider_configs WHERE provider_name = 'other'"), "|");
}

TEST_F(Repositories, ARowThatCannotBeDecodedFailsTheWholeRead) {
  // SQLite keeps a blob as a blob even in a text column, so the update itself succeeds and the
  // trouble only shows when the row is read as text.
  exec("UPDATE provider_configs SET model = X'00' WHERE provider_name = 'openai'");
  auto list = list_providers(*pool_);
  ASSERT_FALSE(list);
  // One bad row fails the list even though the others are readable, and the kind tells this apart
  // from a failed query.
  EXPECT_EQ(list.error().kind, DbError::Kind::Decode);
}
