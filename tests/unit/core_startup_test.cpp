// The core start-up sequence with a real database in a temp folder and the memory key store: the fault
// table (each failing step stops everything after it), the switch texts and the application state.
#include "services/core_startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "repositories/settings.hpp"
#include "services/logger.hpp"
#include "services/translation/translation_service.hpp"
#include "support/db_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/legacy_cipher.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using test::TempDir;
using Step = CoreStartupStep;

namespace {

// One start-up's surroundings: a data folder, the memory key store, scripted faults and the steps seen.
struct Harness {
  // The log is shared by the whole process, so it is emptied here; checks on the first, last or
  // absent line would otherwise see output of earlier tests.
  Harness() { LOGGER().clear(); }

  // The callbacks capture this harness and read its fields when they are called, so a test may
  // change the folder, the probe error or the fault up to the moment it starts. The harness has to
  // outlive the start-up that uses them.
  CoreStartupDeps deps() {
    CoreStartupDeps d;
    d.data_dir = [this]() -> Expected<std::filesystem::path, std::string> { return data_; };
    d.open_secret_store = [this]() -> Expected<std::shared_ptr<SecretStore>, std::string> {
      // Counted before the scripted error is returned, so a failed attempt to open the store
      // counts too.
      ++probes_;
      if (probe_error_) return unexpected(*probe_error_);
      return std::shared_ptr<SecretStore>(store_);
    };
    d.legacy_key = test::test_legacy_key();
    // Runs ahead of a step: it records the step first, then applies the fault if one is scripted
    // for it. The fault's SQL damages the database just before the step reads it, so the step
    // fails through its real code path and still appears as the last one in steps_.
    d.before_step = [this](Step s, DbPool* pool) {
      steps_.push_back(s);
      if (fault_ && fault_->first == s) {
        // A fault needs an open pool to run its SQL on, so it can only be set for a step that is
        // given one.
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(pool->execute(fault_->second));
      }
    };
    return d;
  }

  // A database that already exists, prepared before the start-up runs.
  void prepare(const std::string& sql) {
    // Creates the schema first so that the SQL has tables to change, then clears the log so that
    // only the start-up's own lines remain. It also works on a folder that already holds the
    // database, which the tests that loop over one harness rely on.
    ASSERT_TRUE(test::init_db(data_));
    if (!sql.empty()) test::exec_sql(data_ / "tervia_translator.db", sql);
    LOGGER().clear();
  }

  Expected<std::shared_ptr<const AppState>, StartupErrorInfo> start() { return initialize_core_services_with(deps()); }

  // Opens its own pool on the file, so it reads what the start-up stored and not a value held in
  // the returned state.
  std::optional<std::string> setting(const std::string& key) {
    auto pool = test::open_pool(data_ / "tervia_translator.db");
    return *repo::settings::get_value(*pool, key);
  }

  // Has to stay ahead of data_, which is built from it: members are initialised in the order they
  // are declared.
  TempDir dir_;
  std::filesystem::path data_ = dir_ / "com.pelnor.tervia-translator";
  std::shared_ptr<test::MemorySecretStore> store_ = std::make_shared<test::MemorySecretStore>();
  std::optional<std::string> probe_error_;
  // The step to break and the SQL that breaks it.
  std::optional<std::pair<Step, std::string>> fault_;
  std::vector<Step> steps_;
  int probes_ = 0;
};

// Matches a whole log line, not a part of one.
bool has_line(const std::string& line) {
  auto logs = test::log_messages();
  return std::find(logs.begin(), logs.end(), line) != logs.end();
}

}  // namespace

TEST(CoreStartup, AFreshFolderStartsWithTheDefaultsAndAFullState) {
  Harness h;
  auto started = h.start();
  ASSERT_TRUE(started) << started.error().display();
  const AppState& s = **started;
  ASSERT_TRUE(s.db_pool);
  EXPECT_TRUE(s.settings_service);
  ASSERT_TRUE(s.translation_service);
  EXPECT_FALSE(s.translation_service->is_active());
  EXPECT_TRUE(s.speech_service);
  ASSERT_TRUE(s.window_state);
  EXPECT_FALSE(s.window_state->is_pinned());
  // The fallback is the opposite of the expected value here and in the two switch checks below, so
  // a state that could not be read would fail the test instead of passing by chance.
  EXPECT_FALSE(s.dev_mode_enabled->get_or(true));
  // An empty slot and an unreadable one are told apart the same way: the made-up handle would come
  // back only if the read failed.
  EXPECT_EQ(s.tray_slot->get_or(shell::TrayIconHandle{"poisoned"}), std::nullopt);
  EXPECT_TRUE(s.double_copy_enabled->get_or(false));
  EXPECT_TRUE(s.alt_space_enabled->get_or(false));
  // The full order of a good start. The store is opened before the migration that needs it, and
  // the state is assembled last, once its parts exist.
  EXPECT_EQ(h.steps_, (std::vector<Step>{Step::Database, Step::SecretStore, Step::SecretMigration, Step::Services,
                                       Step::Preferences, Step::DevMode, Step::AppState}));
  EXPECT_EQ(h.probes_, 1);
  // A fresh database has no old keys to move, yet the migration is still marked as done, so later
  // starts skip it.
  EXPECT_EQ(h.setting("secrets_migrated_v1"), "true");
  const auto logs = test::log_messages();
  EXPECT_EQ(logs.front(), "正在初始化数据库...");
  EXPECT_EQ(logs.back(), "数据库初始化成功");  // nothing after the database is logged here
  // The state's pool is the working database.
  EXPECT_EQ(repo::settings::list_providers(*s.db_pool)->size(), 8u);
}

TEST(CoreStartup, EachFailingStepStopsEverythingAfterIt) {
  // One way to fail: arrange sets it up before the start, and last_step is the final step that may
  // be seen.
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    const char* code;
    const char* message;
    std::string detail;
    Step last_step;
  };
  // The database case puts a plain file where a parent folder is needed, which gives error 20, not
  // a directory. The key store case fails in the callback, and the legacy case stores a key that
  // does not decode. The last two run the same SQL before different steps, so they differ in the
  // code reported; the preferences detail also carries a DB_OPERATION_FAILED prefix that the
  // developer mode detail lacks.
  const Case cases[] = {
      {"database",
       [](Harness& t) { test::write_file(t.dir_ / "blocker", ""); t.data_ = t.dir_ / "blocker" / "data"; },
       "DATABASE_INIT_FAILED", "数据库初始化失败。请确认应用数据目录可写后重试。",
       "failed to create directory [应用数据目录]: Not a directory (os error 20)", Step::Database},
      {"key store probe", [](Harness& t) { t.probe_error_ = "系统安全存储不可用: no bus"; },
       "SECRET_STORE_INIT_FAILED", "系统密钥环（Secret Service，例如 gnome-keyring 或 KeePassXC）暂时不可用。",
       "系统安全存储不可用: no bus",
       Step::SecretStore},
      {"legacy key migration",
       [](Harness& t) { t.prepare("UPDATE provider_configs SET api_key = 'bad' WHERE provider_name = 'openai'"); },
       "SECRET_MIGRATION_FAILED", "旧 API Key 迁移失败，原数据已保留。请检查系统安全存储后重试。",
       "迁移 openai 的旧 API Key 失败，原数据已保留: Base64 decode failed", Step::SecretMigration},
      {"migration mark unreadable", [](Harness& t) { t.fault_ = {Step::SecretMigration, "DROP TABLE settings"}; },
       "SECRET_MIGRATION_FAILED", "旧 API Key 迁移失败，原数据已保留。请检查系统安全存储后重试。",
       "error returned from database: (code: 1) no such table: settings", Step::SecretMigration},
      {"preferences", [](Harness& t) { t.fault_ = {Step::Preferences, "ALTER TABLE settings RENAME TO gone"}; },
       "PREFERENCES_LOAD_FAILED", "应用偏好读取失败。",
       "DB_OPERATION_FAILED: error returned from database: (code: 1) no such table: settings", Step::Preferences},
      {"developer mode", [](Harness& t) { t.fault_ = {Step::DevMode, "ALTER TABLE settings RENAME TO gone"}; },
       "SETTINGS_LOAD_FAILED", "应用设置读取失败。", "error returned from database: (code: 1) no such table: settings",
       Step::DevMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    auto started = h.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (StartupErrorInfo{c.code, c.message, c.detail}));
    ASSERT_FALSE(h.steps_.empty());
    // The fault table's main check: no step was announced after the failing one.
    EXPECT_EQ(h.steps_.back(), c.last_step);
    EXPECT_TRUE(h.store_->calls().empty());  // no key was written or read by a failed start
    if (c.last_step == Step::Database) {
      EXPECT_FALSE(has_line("数据库初始化成功"));
    }
  }
}

TEST(CoreStartup, OnlyTheExactTextsCountForTheSwitchesAndDeveloperMode) {
  Harness h;
  struct Case {
    const char* double_copy;
    const char* alt_space;
    const char* dev_mode;
    bool double_copy_on;
    bool alt_space_on;
    bool dev_on;
  };
  // The two hotkey switches are on unless the stored text is exactly "false", while developer mode
  // is off unless it is exactly "true". In the second row "false" turns double copy off, "FALSE"
  // leaves alt-space on and "true" enables developer mode. A leading or trailing space is enough
  // to miss the match, and empty text leaves a switch on.
  const Case cases[] = {
      {"yes", "false", "True", true, false, false},
      {"false", "FALSE", "true", false, true, true},
      {" false", "true", " true", true, true, false},
      {"", "false ", "1", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.double_copy) + "/" + c.alt_space + "/" + c.dev_mode);
    // The rows share one database, so the values of the row before have to be replaced and not
    // just inserted.
    h.prepare(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('hotkey_double_copy', '") +
            c.double_copy + "'), ('hotkey_alt_space', '" + c.alt_space + "'), ('dev_mode', '" + c.dev_mode + "')");
    auto started = h.start();
    ASSERT_TRUE(started) << started.error().display();
    // Passing the opposite of the expected value as the fallback makes an unreadable flag fail.
    EXPECT_EQ((*started)->double_copy_enabled->get_or(!c.double_copy_on), c.double_copy_on);
    EXPECT_EQ((*started)->alt_space_enabled->get_or(!c.alt_space_on), c.alt_space_on);
    EXPECT_EQ((*started)->dev_mode_enabled->get_or(!c.dev_on), c.dev_on);
  }
}

TEST(CoreStartup, ADoneMigrationTouchesNeitherTheKeyColumnsNorTheStore) {
  Harness h;
  const std::string stored = test::encrypt_legacy("sk-legacy", test::test_legacy_key());
  // An old key is left in place together with the finished mark, so there is something the
  // migration would move if it ignored the mark.
  h.prepare("UPDATE provider_configs SET api_key = '" + stored + "' WHERE provider_name = 'openai';"
          "INSERT INTO settings (key, value) VALUES ('secrets_migrated_v1', 'true');");
  // Taken after the preparation, so the later comparison covers only what the start-up itself
  // changed.
  const auto before = test::dump_database(h.data_ / "tervia_translator.db");
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(h.store_->calls().empty());
  // The store is still opened once; the mark skips the work on keys, not the check that the store
  // is available.
  EXPECT_EQ(h.probes_, 1);
  EXPECT_EQ(test::dump_database(h.data_ / "tervia_translator.db"), before);
}

TEST(CoreStartup, AMarkThatIsNotExactlyTrueRunsTheMigrationAgain) {
  Harness h;
  const std::string stored = test::encrypt_legacy("sk-legacy", test::test_legacy_key());
  // The first pass leaves the mark at "true", so the second has to write both the old key and its
  // own mark again to bring the migration back.
  for (const char* mark : {"TRUE", " true"}) {
    SCOPED_TRACE(mark);
    h.prepare("UPDATE provider_configs SET api_key = '" + stored + "' WHERE provider_name = 'openai';"
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('secrets_migrated_v1', '" + std::string(mark) + "');");
    ASSERT_TRUE(h.start());
    // The key arrives in the store decrypted, under an entry name made from a prefix and the
    // provider's name.
    EXPECT_EQ(h.store_->items().at("translation-provider:openai"), "sk-legacy");
    EXPECT_EQ(h.setting("secrets_migrated_v1"), "true");
  }
}

TEST(CoreStartupShell, TheDataFolderComesFromTheShell) {
  TempDir dir;
  test::write_file(dir / "file", "");
  tervia::testing::FakeShell shell;
  // The folder's parent is a plain file, so creating it must fail. That failure shows the path was
  // taken from the shell.
  shell.set_app_data_dir(dir / "file" / "com.pelnor.tervia-translator");
  auto started = initialize_core_services(shell, nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "DATABASE_INIT_FAILED");
  // The detail shows a placeholder in brackets where the real path would stand, so the temp
  // folder's name does not appear in it.
  EXPECT_EQ(started.error().detail, "failed to create directory [应用数据目录]: Not a directory (os error 20)");
}
