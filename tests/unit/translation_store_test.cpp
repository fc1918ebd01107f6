// The translation service's store on a real initialised database and the memory key store: the active
// profile, its key, and the history transaction (commit, cancellation, rollback on drop).
#include "services/translation/translation_store.hpp"

#include <gtest/gtest.h>

#include "repositories/history.hpp"
#include "repositories/settings.hpp"
#include "support/db_fixture.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;

namespace {

// Member order matters: the pool is built from the directory and the store from the pool and the
// secrets. Destruction runs the other way, so the directory outlives the database in it.
struct Store : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<DbPool> pool = test::init_db(dir.path());
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<TranslationStore> owned = make_db_translation_store(pool, secrets);
  TranslationStore& store = *owned;

  const HistoryRecord record{"你好", "Hello", "zh-CN", "en", "openai", "gpt-4.1-mini"};

  std::int64_t history_rows() { return repo::history::stats(*pool)->count; }
};

}  // namespace

TEST_F(Store, TheActiveProfileIsTheNewestEnabledRow) {
  // A newly initialised database already has an enabled profile.
  auto fresh = store.active_provider();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(*fresh);
  EXPECT_EQ((*fresh)->provider_id, "zhipu");

  ASSERT_TRUE(repo::settings::save_provider(*pool, {"my-llm", 1, "m1", std::nullopt}));
  auto custom = store.active_provider();
  ASSERT_TRUE(custom && *custom);
  EXPECT_EQ((*custom)->provider_id, "my-llm");
  EXPECT_EQ((*custom)->model, "m1");
  EXPECT_EQ((*custom)->base_url, std::nullopt);

  // Saved again with its enabled flag at 0. The earlier profile does not come back, so the result
  // is empty, which is a valid answer and not an error.
  ASSERT_TRUE(repo::settings::save_provider(*pool, {"my-llm", 0, "m1", std::nullopt}));
  auto none = store.active_provider();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // Without the table the query itself fails, and this must stay distinct from having no active
  // profile.
  ASSERT_TRUE(pool->execute("DROP TABLE provider_configs"));
  auto failed = store.active_provider();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "DB_OPERATION_FAILED");
}

TEST_F(Store, KeysComeFromTheTranslationAccountOfTheTrimmedId) {
  secrets->put("translation-provider:openai", " sk-1 ");
  secrets->put("speech-provider:xiaomi", "speech");
  // Only the id is trimmed, here of an ideographic space and a plain one. The key comes back with
  // its blanks untouched.
  EXPECT_EQ(*store.read_key("\u3000openai "), " sk-1 ");
  // A key stored for speech under the same id is not used for translation; the result is no key,
  // not an error.
  EXPECT_EQ(*store.read_key("xiaomi"), std::nullopt);

  // The two reads above were calls one and two, so the next one fails.
  secrets->fail_call("get", 3, "locked");
  auto failed = store.read_key("openai");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "SECRET_STORE_FAILED");
  EXPECT_EQ(failed.error().message, "locked");
}

TEST_F(Store, AHistoryRowIsVisibleOnlyAfterItsCommit) {
  auto tx = store.begin_history({});
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->insert(record, {}));
  // Counted while the transaction is still open, so the uncommitted row must not show.
  EXPECT_EQ(history_rows(), 0);
  ASSERT_TRUE((*tx)->commit());
  tx->reset();
  auto page = repo::history::page(*pool, 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].source_text, "你好");
  EXPECT_EQ((*page)[0].provider, "openai");
  EXPECT_EQ((*page)[0].model, "gpt-4.1-mini");
}

TEST_F(Store, CancellationAndDroppingLeaveNoRow) {
  std::stop_source fired;
  fired.request_stop();
  auto refused = store.begin_history(fired.get_token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().cancelled);

  {
    auto tx = store.begin_history({});
    ASSERT_TRUE(tx);
    // The transaction began with an empty token, so the refusal comes from the insert's own token.
    auto inserted = (*tx)->insert(record, fired.get_token());
    ASSERT_FALSE(inserted);
    EXPECT_TRUE(inserted.error().cancelled);
  }
  {
    auto tx = store.begin_history({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->insert(record, {}));
    (*tx)->rollback();
  }
  {
    auto tx = store.begin_history({});
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->insert(record, {}));
  }  // dropped without a commit
  EXPECT_EQ(history_rows(), 0);
  // Every connection went back to the pool.
  EXPECT_EQ(pool->idle(), pool->size());
}

TEST_F(Store, AFailingInsertIsTheDatabaseError) {
  // The trigger aborts the insert inside the database, giving a real failure without any cancel.
  // The error must keep the database's text and leave the cancelled flag unset, since callers tell
  // the two apart by it.
  ASSERT_TRUE(pool->execute("CREATE TRIGGER no_rows BEFORE INSERT ON translation_history "
                            "BEGIN SELECT RAISE(ABORT, 'disk quota'); END"));
  auto tx = store.begin_history({});
  ASSERT_TRUE(tx);
  auto inserted = (*tx)->insert(record, {});
  ASSERT_FALSE(inserted);
  EXPECT_FALSE(inserted.error().cancelled);
  EXPECT_NE(inserted.error().text.find("disk quota"), std::string::npos) << inserted.error().text;
}
