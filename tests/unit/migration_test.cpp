// The embedded schema migration and its runner, on real SQLite files.
#include "services/storage/migrations/migrator.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

#include "repositories/settings.hpp"
#include "services/storage/database_init.hpp"
#include "services/logger.hpp"
#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using test::TempDir;

namespace {

// Writes the high four bits first, then the low four, so the byte 0x2e gives "2e". The digits are
// lower case because the result is compared with the pinned lower-case text.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A SHA-384 digest is 48 bytes, which fills md exactly and gives 96 hex characters.
std::string sha384_hex(std::string_view data) {
  std::array<std::uint8_t, 48> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha384(), nullptr);
  return hex(md);
}

// The tables of the schema as a database written before the migration list existed had them.
constexpr const char* kPreMigrationSchema = R"(
CREATE TABLE provider_configs (provider_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0,
  api_key TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', base_url TEXT,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE speech_provider_configs (provider_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0,
  api_key TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', base_url TEXT,
  voice TEXT NOT NULL DEFAULT '', audio_format TEXT NOT NULL DEFAULT 'wav',
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);
)";

}  // namespace

// The digest computed here from the script text and the checksum stored in the migration must both
// equal one pinned value. A database keeps the checksum of the script it was built with, and a
// different one is refused on the next open. Editing even one byte of the baseline would therefore
// lock out existing databases; a schema change belongs in a new migration.
TEST(Migrator, TheBaselineScriptIsPinnedByteForByte) {
  ASSERT_EQ(MIGRATOR.size(), 1u);
  const Migration& m = MIGRATOR[0];
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.description, "baseline");
  // The size, line-end and trailing-space checks come before the digest because they hint at what
  // changed, which a differing hash cannot do.
  EXPECT_EQ(m.sql.size(), 2011u);
  EXPECT_EQ(m.sql.find('\r'), std::string_view::npos);
  EXPECT_EQ(m.sql.back(), '\n');
  EXPECT_EQ(m.sql.find(" \n"), std::string_view::npos);
  const std::string pinned =
      "2ea18f4eb2cf20650ac2896d5d3261399198e0fa051a6c12cfeb2162e7e557843922f6dfcf263f449023b70ac946ed3d";
  EXPECT_EQ(sha384_hex(m.sql), pinned);
  EXPECT_EQ(hex(m.checksum), pinned);
  EXPECT_TRUE(m.sql.starts_with("CREATE TABLE IF NOT EXISTS translation_history (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"));
  EXPECT_TRUE(m.sql.ends_with("CREATE INDEX IF NOT EXISTS idx_translation_history_created_at\nON translation_history(created_at DESC);\n"));
}

TEST(Migrator, RecordsVersionOneWithItsChecksumAndIsIdempotent) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  ASSERT_TRUE(run_migrations(*pool));
  // The outer value of rec tells whether the query ran, the inner one whether a row matched. Hence
  // the double check and the double dereference below.
  auto rec = pool->fetch_optional<std::vector<std::uint8_t>>(
      "SELECT checksum FROM _sqlx_migrations WHERE version = 1 AND description = 'baseline' AND success = TRUE", {},
      [](const Row& r) { return r.blob("checksum"); });
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(hex(**rec), hex(MIGRATOR[0].checksum));
  // The dump after the first run is the reference. The second run must find version 1 recorded and
  // leave the dump equal.
  const auto once = test::dump_database(dir / "t.db");
  ASSERT_TRUE(run_migrations(*pool));
  EXPECT_EQ(test::dump_database(dir / "t.db"), once);
}

// Each case migrates a new database, tampers with the migration record and opens the file again
// through initialize_db. The open must fail with the exact error, log it with the database prefix,
// and write nothing to the file.
TEST(Migrator, RefusedRecordsLeaveTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* error;
  };
  const Case cases[] = {
      {"other checksum", "UPDATE _sqlx_migrations SET checksum = X'00' WHERE version = 1",
       "migration 1 was previously applied but has been modified"},
      {"unknown version",
       "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
       "VALUES (2, 'later', TRUE, X'00', 1)",
       "migration 2 was previously applied but is missing in the resolved migrations"},
      {"unsuccessful", "UPDATE _sqlx_migrations SET success = FALSE WHERE version = 1",
       "migration 1 is partially applied; fix and remove its row from the `_sqlx_migrations` table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "tervia_translator.db";
    ASSERT_TRUE(test::init_db(dir.path()));
    // Something the migration's clean-up would change if it ran again.
    test::exec_sql(file, std::string("DROP INDEX idx_provider_configs_single_enabled;"
                                     "UPDATE provider_configs SET enabled = 1;") +
                             c.tamper);
    // Taken after the tampering, so the comparison covers the refused open alone. The index had to
    // be dropped before the update because it refuses a second enabled row.
    const auto before = test::dump_database(file);
    // The log is shared by the whole process. Clearing it keeps messages of earlier cases from
    // being taken for this one's last message.
    LOGGER().clear();
    auto pool = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return dir.path(); });
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error(), c.error);
    EXPECT_EQ(test::log_messages().back(), std::string("[DB] 执行版本化迁移失败: ") + c.error);
    EXPECT_EQ(test::dump_database(file), before);
  }
}

// The file has both config tables but no migration record, so the baseline runs over existing
// rows. It has to bring the enabled rows down to one per table before a unique index over them can
// be created: openai (May) loses to deepseek (June), and alpha wins over zeta by name at equal
// times.
TEST(Migrator, AnOldFileWithTwoEnabledRowsKeepsOnlyTheNewest) {
  TempDir dir;
  const auto file = dir / "tervia_translator.db";
  test::exec_sql(file, std::string(kPreMigrationSchema) + R"(
    INSERT INTO provider_configs (provider_name, enabled, updated_at) VALUES
      ('openai', 1, '2024-05-01 10:00:00'), ('deepseek', 1, '2024-06-01 10:00:00'), ('claude', 0, '2024-01-01 00:00:00');
    -- Equal times: the smallest name wins.
    INSERT INTO speech_provider_configs (provider_name, enabled, updated_at) VALUES
      ('zeta', 1, '2024-06-01 10:00:00'), ('alpha', 1, '2024-06-01T10:00:00');
  )");
  auto pool = test::init_db(dir.path());
  ASSERT_TRUE(pool);
  // The first dereference takes the query's result, which may be an error. What remains is an
  // optional row, tested on the next line.
  auto active = *repo::settings::get_active_provider(*pool);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->provider_name, "deepseek");
  auto openai = *repo::settings::get_provider(*pool, "openai");
  EXPECT_EQ(openai->enabled, 0);
  // The time is part of the condition, so the count is 1 if openai's row moved past its inserted
  // time and 0 if it kept it.
  auto n = pool->fetch_optional<std::int64_t>(
      "SELECT COUNT(*) AS n FROM provider_configs WHERE provider_name = 'openai' AND updated_at > '2024-05-01 10:00:00'",
      {}, [](const Row& r) { return r.i64("n"); });
  EXPECT_EQ(**n, 1);  // the disabled row was stamped
  auto claude = pool->fetch_optional<std::string>("SELECT updated_at FROM provider_configs WHERE provider_name = 'claude'",
                                                  {}, [](const Row& r) { return r.text("updated_at"); });
  EXPECT_EQ(**claude, "2024-01-01 00:00:00");  // rows not disabled keep their time
  // "zhipu" cannot be seeded enabled next to the surviving row.
  EXPECT_FALSE(*repo::settings::get_provider(*pool, "zhipu"));
  auto speech = *repo::settings::get_active_speech_provider(*pool);
  EXPECT_EQ(speech->provider_name, "alpha");
  // The index now holds the rule.
  auto clash = pool->execute("UPDATE provider_configs SET enabled = 1 WHERE provider_name = 'claude'");
  // deepseek is still enabled, so enabling claude would make a second enabled row, which the
  // unique index refuses.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, 2067);  // SQLITE_CONSTRAINT_UNIQUE
}

// The first statement of version 2 succeeds and the second fails. An unchanged dump therefore
// shows that the table "extra" was rolled back, and that no record of version 2 stayed behind.
TEST(Migrator, AFailingScriptLeavesNeitherItsChangesNorItsRecord) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  ASSERT_TRUE(run_migrations(*pool));
  // The migration holds a span, which does not own its bytes, so this array has to live at least
  // as long as the list.
  static const std::uint8_t sum[48] = {};
  // Version 1 has to stay in the list. It is already recorded in the database, and a recorded
  // version that the list lacks is refused before the broken script could be tried.
  const Migration list[] = {MIGRATOR[0],
                            Migration{2, "broken", "CREATE TABLE extra (x);\nINSERT INTO nowhere VALUES (1);\n",
                                      std::span<const std::uint8_t, 48>(sum)}};
  const auto before = test::dump_database(dir / "t.db");
  auto st = run_migrations(*pool, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "error returned from database: (code: 1) no such table: nowhere");
  EXPECT_EQ(test::dump_database(dir / "t.db"), before);
  EXPECT_EQ(pool->size(), 1u);
}
