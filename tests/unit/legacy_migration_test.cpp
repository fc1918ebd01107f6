// Decryption of legacy stored keys and their one-time move into the key store, on a real database with the
// memory key store. The tests make their own key and ciphertexts.
#include "services/secrets/secret_migration.hpp"

#include <gtest/gtest.h>

#include "repositories/settings.hpp"
#include "support/db_fixture.hpp"
#include "support/legacy_cipher.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

using namespace tervia;
using test::TempDir;

namespace {

const LegacyKey kKey = test::test_legacy_key();

// Valid Base64 that is no real ciphertext, which gets past decoding and reaches the checks on
// length and content.
std::string bytes_b64(std::size_t n) { return test::base64(std::string(n, '\x07')); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// decrypt_api_key

TEST(DecryptApiKey, RoundTripKeepsSurroundingBlanks) {
  // Plaintext must come back byte for byte. An empty key is a valid plaintext and not an error.
  for (std::string plain : {"sk-abc", "  spaced key \t", "", "密钥-🔑"}) {
    auto r = decrypt_api_key(test::encrypt_legacy(plain, kKey), kKey);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, plain);
  }
}

TEST(DecryptApiKey, ErrorTexts) {
  LegacyKey other = kKey;
  // One flipped bit must be enough to make decryption fail rather than return wrong text.
  other[0] ^= 1;
  const std::string good = test::encrypt_legacy("sk-abc", kKey);
  std::string tampered = test::encrypt_legacy("sk-abc", kKey);
  // Swaps one valid Base64 character for another, so decoding still succeeds and the failure comes
  // from decryption. Character 20 begins the sixth group of four and so changes byte 15.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    std::optional<LegacyKey> key;
    std::string error;
  };
  // Each stage has its own text. Fewer than 12 bytes are refused for their length, while 12 or
  // more get as far as decryption. The last row decrypts correctly and fails only because its
  // bytes are not UTF-8.
  const Case cases[] = {
      {"not base64!", kKey, "Base64 decode failed"},
      {" " + good, kKey, "Base64 decode failed"},           // not trimmed
      {good + "\n", kKey, "Base64 decode failed"},          // no whitespace
      {"QUJD", kKey, "Invalid data length"},                // 3 bytes
      {"QQ", kKey, "Base64 decode failed"},                 // padding required
      {"QR==", kKey, "Base64 decode failed"},               // unused bits must be zero
      {"QQ==QQ==", kKey, "Base64 decode failed"},           // padding only at the end
      {"QUJ-", kKey, "Base64 decode failed"},               // URL-safe alphabet refused
      {bytes_b64(11), kKey, "Invalid data length"},
      {bytes_b64(12), kKey, "Decryption failed"},           // no room for the tag
      {bytes_b64(27), kKey, "Decryption failed"},
      {good, other, "Decryption failed"},
      {tampered, kKey, "Decryption failed"},
      {good, std::nullopt, "Failed to create key"},         // no key configured
      {test::encrypt_legacy("\xFF\xFE", kKey), kKey, "Invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_api_key(c.stored, c.key);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error(), c.error) << c.stored;
  }
}

TEST(DecodeBase64Strict, AgreesWithTheStandardEncoder) {
  // Lengths 0 to 39 include the empty input and cover all three padding cases many times.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string raw;
    // 37 is odd, so the values do not repeat within 40 bytes modulo 256, and a lost or swapped
    // byte shows up.
    for (std::size_t i = 0; i < n; ++i) raw += static_cast<char>(i * 37 + 11);
    auto back = decode_base64_strict(test::base64(raw));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(std::string(back->begin(), back->end()), raw);
  }
}

// With a key configured at build time the body is empty and the test passes without a check.
TEST(BuiltInLegacyKey, NoneUnlessConfiguredAtBuildTime) {
#ifndef TERVIA_LEGACY_KEY_HEX
  EXPECT_EQ(built_in_legacy_key(), std::nullopt);
#endif
}

// ---------------------------------------------------------------------------------------------------------
// migrate_legacy_secrets

namespace {

// Gives each test its own database in a temporary folder and an empty key store. The helpers
// change the database by its file path and not through the pool that the migration uses.
class LegacyMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = test::init_db(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, which would otherwise dereference
    // a null pool.
    ASSERT_TRUE(pool_);
  }
  void exec(const std::string& sql) { test::exec_sql(file(), sql); }
  // Must be the name init_db uses in this folder, or the helpers would work on a different
  // database.
  std::filesystem::path file() const { return dir_ / "tervia_translator.db"; }
  // The value is pasted into the SQL unquoted, so it must not contain a single quote; Base64 never
  // does. This is an UPDATE, so the provider's row has to exist already.
  void set_key(const char* table, const std::string& name, const std::string& value) {
    exec(std::string("UPDATE ") + table + " SET api_key = '" + value + "' WHERE provider_name = '" + name + "'");
  }
  // Needs a readable settings table, because the outer result is dereferenced unchecked. The inner
  // optional is empty when no mark was written.
  std::optional<std::string> mark() { return *repo::settings::get_value(*pool_, kSecretsMigratedKey); }

  // Declared before the pool, so it is destroyed after it and the folder outlives this reference
  // to the database.
  TempDir dir_;
  std::shared_ptr<DbPool> pool_;
  test::MemorySecretStore store_;
};

// Reads back something else than was written, though the write itself reported success.
class LyingStore final : public SecretStore {
 public:
  // The read succeeds with a fixed text, so only comparing it with the written key can reveal the
  // mismatch.
  SecretResult get(std::string_view) override { return std::optional<std::string>("not-it"); }
  SecretStatus set(std::string_view, std::string_view) override { return {}; }
  SecretStatus remove(std::string_view) override { return {}; }
};

// Changes the database while the keys are being moved (as another writer would).
class MeddlingStore final : public SecretStore {
 public:
  MeddlingStore(std::filesystem::path file, std::string sql) : file_(std::move(file)), sql_(std::move(sql)) {}
  SecretResult get(std::string_view a) override { return inner_.get(a); }
  SecretStatus set(std::string_view a, std::string_view v) override {
    // std::exchange empties sql_ as it hands the statement over, so the change happens on the
    // first set and not on later ones.
    if (!sql_.empty()) test::exec_sql(file_, std::exchange(sql_, {}));
    return inner_.set(a, v);
  }
  SecretStatus remove(std::string_view a) override { return inner_.remove(a); }

 private:
  std::filesystem::path file_;
  std::string sql_;
  test::MemorySecretStore inner_;
};

}  // namespace

TEST_F(LegacyMigration, NothingToMoveStillWritesTheMarkAndLaterStartsSkip) {
  ASSERT_TRUE(migrate_legacy_secrets(*pool_, store_, kKey));
  EXPECT_EQ(mark(), "true");
  EXPECT_TRUE(store_.calls().empty());
  // Done: even a key that shows up later is not read again.
  set_key("provider_configs", "openai", "garbage");
  ASSERT_TRUE(migrate_legacy_secrets(*pool_, store_, kKey));
  EXPECT_TRUE(store_.calls().empty());
}

TEST_F(LegacyMigration, OnlyTheExactTextTrueSkips) {
  for (const char* value : {"TRUE", "true ", " true", "yes"}) {
    ASSERT_TRUE(repo::settings::save_values(*pool_, {{"secrets_migrated_v1", value}}));
    // The key is set again in each round because the previous round cleared it. The near-miss mark
    // must not stop the move and is then overwritten with the exact text.
    set_key("provider_configs", "openai", test::encrypt_legacy("sk-1", kKey));
    ASSERT_TRUE(migrate_legacy_secrets(*pool_, store_, kKey)) << value;
    EXPECT_EQ(mark(), "true");
    EXPECT_EQ(store_.items().at("translation-provider:openai"), "sk-1");
  }
}

TEST_F(LegacyMigration, SameNameInBothTablesGoesToTwoAccountsInOneTransaction) {
  // An old time in every row lets the query below tell touched rows from untouched ones.
  exec("UPDATE provider_configs SET updated_at = '2020-01-01 00:00:00'");
  set_key("provider_configs", "xiaomi", test::encrypt_legacy("translation-key", kKey));
  set_key("speech_provider_configs", "xiaomi", test::encrypt_legacy(" speech-key ", kKey));
  set_key("provider_configs", "claude", "   ");  // blank: not selected
  ASSERT_TRUE(migrate_legacy_secrets(*pool_, store_, kKey));
  EXPECT_EQ(store_.items(), (std::map<std::string, std::string>{{"speech-provider:xiaomi", " speech-key "},
                                                                {"translation-provider:xiaomi", "translation-key"}}));
  // Each key is written and read back before the next one starts. The prefix comes from the table,
  // which keeps the two xiaomi keys apart.
  EXPECT_EQ(store_.calls(), (std::vector<std::string>{"set translation-provider:xiaomi", "get translation-provider:xiaomi",
                                                      "set speech-provider:xiaomi", "get speech-provider:xiaomi"}));
  auto keys = pool_->fetch_all<std::string>(
      "SELECT provider_name || ':' || api_key || ':' || (updated_at > '2020-01-01 00:00:00') AS v FROM provider_configs "
      "WHERE provider_name IN ('xiaomi', 'claude') ORDER BY provider_name",
      {}, [](const Row& r) { return r.text("v"); });
  // The parts are name, key and whether updated_at moved. claude keeps its three blanks and its
  // old time (0), while xiaomi has an empty key and a newer time (1).
  EXPECT_EQ(*keys, (std::vector<std::string>{"claude:   :0", "xiaomi::1"}));
  auto speech = pool_->fetch_optional<std::string>("SELECT api_key AS v FROM speech_provider_configs", {},
                                                   [](const Row& r) { return r.text("v"); });
  EXPECT_EQ(**speech, "");
  EXPECT_EQ(mark(), "true");
}

TEST_F(LegacyMigration, AFailureInTheSecondTableChangesNoColumn) {
  set_key("provider_configs", "openai", test::encrypt_legacy("sk-open", kKey));
  // Decodes to 3 bytes, so it fails on length, after the key from the first table has already
  // reached the store.
  set_key("speech_provider_configs", "xiaomi", "QUJD");
  // Comparing whole dumps shows that nothing in the database changed, mark and times included.
  const auto before = test::dump_database(file());
  auto st = migrate_legacy_secrets(*pool_, store_, kKey);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "迁移 xiaomi 的旧 API Key 失败，原数据已保留: Invalid data length");
  EXPECT_EQ(test::dump_database(file()), before);
  // The first table's key stays in the store; the next start moves everything again.
  EXPECT_EQ(store_.items().at("translation-provider:openai"), "sk-open");
  exec("UPDATE speech_provider_configs SET api_key = '" + test::encrypt_legacy("sk-speech", kKey) + "'");
  ASSERT_TRUE(migrate_legacy_secrets(*pool_, store_, kKey));
  // Moving openai again writes to the same account, so the store ends with two entries and not
  // three.
  EXPECT_EQ(store_.items().size(), 2u);
}

TEST_F(LegacyMigration, WithoutAConfiguredKeyStoredValuesCannotBeMoved) {
  set_key("provider_configs", "openai", test::encrypt_legacy("sk-open", kKey));
  auto st = migrate_legacy_secrets(*pool_, store_, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "迁移 openai 的旧 API Key 失败，原数据已保留: Failed to create key");
  // Without a mark, a later start that has the key will still try to move the value.
  EXPECT_EQ(mark(), std::nullopt);
}

TEST_F(LegacyMigration, KeyStoreFailuresAreReturnedUnchanged) {
  set_key("provider_configs", "openai", test::encrypt_legacy("sk-open", kKey));
  // All the failures are tried on one row, which works because a failed run leaves both the stored
  // key and the missing mark as they were.
  store_.fail_call("set", 1, "keyring locked");
  EXPECT_EQ(migrate_legacy_secrets(*pool_, store_, kKey).error(), "keyring locked");
  store_.fail_call("get", 1, "dbus gone");
  EXPECT_EQ(migrate_legacy_secrets(*pool_, store_, kKey).error(), "dbus gone");
  store_.corrupt_writes(true);
  EXPECT_EQ(migrate_legacy_secrets(*pool_, store_, kKey).error(), "系统安全存储写入校验失败");
  // Here set reports success, so the migration itself has to notice the mismatch, and its text
  // names the provider.
  LyingStore lying;
  EXPECT_EQ(migrate_legacy_secrets(*pool_, lying, kKey).error(), "迁移 openai 的 API Key 后校验失败");
  EXPECT_EQ(mark(), std::nullopt);
}

TEST_F(LegacyMigration, ARowChangedMeanwhileRollsEverythingBack) {
  // Rows come in table order: "openai" is moved before "deepseek".
  set_key("provider_configs", "openai", test::encrypt_legacy("sk-o", kKey));
  set_key("provider_configs", "deepseek", test::encrypt_legacy("sk-d", kKey));
  // After the rows were read, another writer changes the second one.
  MeddlingStore changing(file(), "UPDATE provider_configs SET api_key = 'changed' WHERE provider_name = 'deepseek'");
  // The change lands during the first set, before any column is cleared. The deepseek row then no
  // longer holds the text that was read, and that mismatch must also undo the clear of openai.
  auto st = migrate_legacy_secrets(*pool_, changing, kKey);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "迁移 deepseek 的 API Key 时原配置已变化，数据库原数据已保留");
  auto openai = pool_->fetch_optional<std::string>(
      "SELECT api_key AS v FROM provider_configs WHERE provider_name = 'openai'", {},
      [](const Row& r) { return r.text("v"); });
  // Comparing with a fresh encryption works only if encrypt_legacy gives the same output for the
  // same input.
  EXPECT_EQ(**openai, test::encrypt_legacy("sk-o", kKey));  // its clear was rolled back
  EXPECT_EQ(mark(), std::nullopt);
}

TEST_F(LegacyMigration, AFailingMarkRollsTheClearsBack) {
  set_key("provider_configs", "openai", test::encrypt_legacy("sk-o", kKey));
  // Makes the insert of the mark fail. Clears and mark share one transaction, so this error must
  // also bring back the keys already cleared.
  exec("CREATE TRIGGER no_mark BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END;");
  const auto before = test::dump_database(file());
  auto st = migrate_legacy_secrets(*pool_, store_, kKey);
  ASSERT_FALSE(st);
  // 1811 is SQLite's extended code for a constraint raised by a trigger; the text after it is the
  // trigger's own.
  EXPECT_EQ(st.error(), "error returned from database: (code: 1811) settings are read-only");
  EXPECT_EQ(test::dump_database(file()), before);
}

TEST_F(LegacyMigration, AnUnreadableMarkIsTheDatabaseError) {
  // A mark that cannot be read is not taken for a missing one: the run stops with the database's
  // error.
  exec("DROP TABLE settings");
  auto st = migrate_legacy_secrets(*pool_, store_, kKey);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "error returned from database: (code: 1) no such table: settings");
}

TEST(LegacyTableName, TheClosedSet) {
  // These names have to match the real tables, the same ones that set_key fills in the tests
  // above.
  EXPECT_EQ(legacy_table_name(LegacyTable::ProviderConfigs), "provider_configs");
  EXPECT_EQ(legacy_table_name(LegacyTable::SpeechProviderConfigs), "speech_provider_configs");
}
