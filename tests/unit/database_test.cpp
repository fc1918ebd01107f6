// The access layer (pool, connections, transactions, cancellation) and the database start-up
// (folder, file, seeding, log lines, redaction), on real SQLite files in temp folders.
#include "services/storage/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <latch>
#include <thread>

#include "config/providers.hpp"
#include "repositories/settings.hpp"
#include "services/storage/database_init.hpp"
#include "services/logger.hpp"
#include "support/bounded_wait.hpp"
#include "support/db_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace std::chrono_literals;
using test::TempDir;

namespace {

// Compares whole lines, so a line that merely has the text somewhere inside it does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The query has to name its single integer column `n`. A failed query records a test failure and
// yields -1, as does a query without a row; COUNT(*) cannot produce that value, so the caller's
// comparison fails too instead of an error being dereferenced.
std::int64_t count_rows(DbPool& pool, const std::string& sql) {
  auto v = pool.fetch_optional<std::int64_t>(sql, {}, [](const Row& r) { return r.i64("n"); });
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v && *v ? **v : -1;
}

// A statement that runs for a long time unless interrupted.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) AS n FROM c";

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Rows and statements

TEST(Connection, BindsEveryKindAndReadsByColumnName) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->execute("CREATE TABLE t (a TEXT, b INTEGER, c BLOB, d TEXT)"));
  const std::uint8_t bytes[] = {0, 1, 2};
  // A default string_view has a null data pointer and length zero, which SQLite would bind as NULL
  // if the pointer were passed on as it is; nullopt is the one parameter here that must become
  // NULL. 1 << 40 does not fit in 32 bits, so column b serves both the 64-bit read that works and
  // the 32-bit read that must fail.
  auto n = pool->execute("INSERT INTO t VALUES (?, ?, ?, ?)",
                         {std::string_view(), std::int64_t{1} << 40, SqlParam::Blob(bytes), std::nullopt});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);

  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  auto st = (*conn)->for_each_row("SELECT a, b, c, d FROM t", {}, [](const Row& r) -> DbStatus {
    EXPECT_EQ(*r.text("a"), "");  // an empty text stays text, not NULL
    EXPECT_EQ(*r.i64("b"), std::int64_t{1} << 40);
    EXPECT_EQ(*r.blob("c"), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(*r.optional_text("d"), std::nullopt);
    // Missing column, wrong storage class, NULL for a required text, 32-bit overflow: decoding errors.
    for (auto err : {r.text("missing").error(), r.text("b").error(), r.text("d").error(), r.i32("b").error()})
      EXPECT_EQ(err.kind, DbError::Kind::Decode) << err.text();
    return {};
  });
  EXPECT_TRUE(st) << st.error().text();
}

TEST(Connection, ErrorsCarryTheSqliteCodeAndTextAndParameterCountIsChecked) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  auto bad = pool->execute("SELECT * FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, DbError::Kind::Database);
  // The text is a fixed prefix, the code in parentheses, then SQLite's own message. Code 1 is
  // SQLITE_ERROR, the general result for SQL that cannot be prepared.
  EXPECT_EQ(bad.error().text(), "error returned from database: (code: 1) no such table: nowhere");

  // The SQL itself is valid, so the parameter count alone can make this fail: one placeholder
  // against two values.
  auto count = pool->execute("SELECT ?", {1, 2});
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().text().find("expected 1 parameters, got 2"), std::string::npos);
}

TEST(Connection, StatementCacheIsBoundedAndReused) {
  TempDir dir;
  auto options = app_pool_options(dir / "t.db");
  options.connection.statement_cache_capacity = 3;
  auto pool = *DbPool::open(options);
  auto conn = *pool->acquire();
  // i % 5 gives five different texts, two more than the capacity, and each comes round twice.
  // Ending at exactly 3 shows that the cache filled up and then dropped entries instead of
  // growing.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(conn->execute("SELECT " + std::to_string(i % 5)));
  EXPECT_EQ(conn->cached_statements(), 3u);
  // A statement nested inside its own running copy still works (a fresh copy is prepared).
  int outer = 0;
  // Both queries have the same text, so the inner lookup meets the outer statement while it is
  // still stepping. Resetting and sharing that one would disturb the outer loop; the final count
  // of 2 shows that it still got both of its rows.
  auto st = conn->for_each_row("SELECT 1 AS n UNION ALL SELECT 2", {}, [&](const Row&) -> DbStatus {
    ++outer;
    auto inner = conn->fetch_all<std::int64_t>("SELECT 1 AS n UNION ALL SELECT 2", {},
                                               [](const Row& r) { return r.i64("n"); });
    EXPECT_TRUE(inner && inner->size() == 2);
    return {};
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(outer, 2);
}

// ---------------------------------------------------------------------------------------------------------
// Pool

TEST(DbPool, OpeningFailsForAFileThatIsNotADatabase) {
  TempDir dir;
  // The content is longer than SQLite's 100-byte header but does not start with its magic string.
  // An empty file would not do here, because SQLite takes one as a new database. SQLite also reads
  // the file lazily, so the error appears at open only because opening the pool already touches
  // the content.
  test::write_file(dir / "t.db", std::string(4096, 'x'));
  auto pool = DbPool::open(app_pool_options(dir / "t.db"));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().code, 26);  // SQLITE_NOTADB
}

TEST(DbPool, OpensOneConnectionAtOnceAndNeverMoreThanTheLimit) {
  TempDir dir;
  // All five connections stay held during the sixth acquire, so it can only run into the time
  // limit; 200 ms keeps that wait short.
  auto pool = test::open_pool(dir / "t.db", 5, 200ms);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle(), 1u);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto c = pool->acquire();
    ASSERT_TRUE(c) << c.error().text();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->size(), 5u);
  auto sixth = pool->acquire();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().kind, DbError::Kind::PoolTimedOut);
  // Destroying a PooledConnection hands its connection back, so idle goes from 0 to 1 and the next
  // acquire succeeds with the pool still at its limit.
  held.pop_back();
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_TRUE(pool->acquire());
}

TEST(DbPool, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db", 1);
  // The pool's only connection is taken, so each thread below has to queue. The unique_ptr lets
  // the test choose the moment of release.
  auto held = std::make_unique<PooledConnection>(std::move(*pool->acquire()));

  std::mutex m;
  std::vector<int> order;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is recorded while the connection is still held, so with a single connection the
    // entries appear in the order the pool served the threads. `lock` is destroyed before `c`,
    // which means the mutex is free again by the time the next waiter is woken.
    threads.emplace_back([&, i] {
      auto c = pool->acquire();
      ASSERT_TRUE(c);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // Each waiter is queued before the next one starts.
    ASSERT_TRUE(test::eventually([&] { return pool->waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // The release starts a chain: the first waiter gets the connection, records itself and hands it
  // on to the next. Clearing the vector joins the threads, so `order` is complete and can be read
  // without the mutex.
  held.reset();
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(DbPool, AStopTokenAbandonsTheWaitForAConnection) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db", 1);
  auto held = *pool->acquire();
  std::stop_source stop;
  // Written by the waiter thread and read here only after join_within() has succeeded, so it needs
  // no lock.
  std::optional<DbResult<PooledConnection>> result;
  test::BoundedThread waiter([&] { result.emplace(pool->acquire(stop.get_token())); });
  // The stop must come after the waiter has queued. Otherwise the token could fire before
  // acquire() starts waiting, and the test would not cover a wait that is given up.
  ASSERT_TRUE(test::eventually([&] { return pool->waiting() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(waiter.join_within());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is_cancelled());
  EXPECT_EQ(pool->waiting(), 0u);
  // The abandoned wait took nothing: the connection goes to the next caller.
  held = PooledConnection();
  EXPECT_TRUE(pool->acquire());
}

TEST(DbPool, AStopTokenInterruptsARunningStatement) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  auto conn = *pool->acquire();
  std::stop_source stop;
  // Holds the stop back until the watch is in place. The stop may then land just before the
  // statement starts or while it runs, and both must end as cancelled.
  std::latch started(1);
  std::jthread canceller([&] {
    started.wait();
    stop.request_stop();
  });
  DbResult<std::uint64_t> r = std::uint64_t{0};
  {
    // The block limits the watch's life to this one statement. A stop_source never goes back to
    // "not stopped", so a watch still attached afterwards would refuse the plain SELECT below, as
    // the last check of this test shows.
    CancelWatch watch(*conn, stop.get_token());
    started.count_down();
    r = conn->execute(kEndless);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // Without the watch the connection works normally again.
  EXPECT_TRUE(conn->execute("SELECT 1"));
  // A token that has already fired refuses the statement at once.
  CancelWatch watch(*conn, stop.get_token());
  auto again = conn->execute("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_cancelled());
}

TEST(DbPool, ExpiredIdleConnectionsAreReplaced) {
  TempDir dir;
  auto options = app_pool_options(dir / "t.db");
  // With a zero limit, a connection counts as expired as soon as it has been handed back, so the
  // test needs no sleep.
  options.idle_timeout = 0ms;
  auto pool = *DbPool::open(options);
  // Kept for comparing addresses only. The connection behind it may be gone by then, so it must
  // not be dereferenced.
  Connection* first = nullptr;
  {
    auto c = *pool->acquire();
    first = &c.get();
  }
  auto c = *pool->acquire();
  EXPECT_NE(&c.get(), first);
  // Still one: the new connection took the place of the expired one instead of being added beside
  // it.
  EXPECT_EQ(pool->size(), 1u);
}

// ---------------------------------------------------------------------------------------------------------
// Transactions

TEST(Transaction, RolledBackWhenDroppedAndKeptWhenCommitted) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  ASSERT_TRUE(pool->execute("CREATE TABLE t (n INTEGER)"));
  {
    // The end of the block is what is under test: `tx` goes out of scope without a commit, and its
    // destructor has to undo the insert and give the connection back.
    auto tx = *pool->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count_rows(*pool, "SELECT COUNT(*) AS n FROM t"), 0);
  {
    auto tx = *pool->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx.commit());
  }
  // One row, not two: the value 1 was undone with the first transaction and only the value 2 was
  // committed.
  EXPECT_EQ(count_rows(*pool, "SELECT COUNT(*) AS n FROM t"), 1);
  EXPECT_EQ(pool->size(), 1u);  // the connection went back each time
}

TEST(Transaction, AConnectionWhoseRollbackFailsIsClosedNotReturned) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  {
    auto tx = *pool->begin();
    // Ending the transaction behind its back makes the final rollback fail.
    ASSERT_TRUE(tx->execute("COMMIT"));
  }
  // SQLite refuses a ROLLBACK when no transaction is open. A connection whose rollback failed is
  // in an unknown state for its next user, so it is closed: size drops from 1 to 0 instead of idle
  // rising to 1, and the acquire below has to open a new one.
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->idle(), 0u);
  EXPECT_TRUE(pool->acquire());
}

TEST(Transaction, ACancelledInsertStillRollsBack) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  ASSERT_TRUE(pool->execute("CREATE TABLE t (n INTEGER)"));
  std::stop_source stop;
  {
    auto tx = *pool->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (1)"));
    // The token fires before the watch exists, so the second insert is refused without any race,
    // while the first one is already part of the open transaction.
    stop.request_stop();
    // Declared after `tx` and therefore destroyed before it. The rollback in the transaction's
    // destructor then runs on a connection that is no longer tied to the fired token.
    CancelWatch watch(tx.conn(), stop.get_token());
    EXPECT_FALSE(tx->execute("INSERT INTO t VALUES (2)"));
  }
  EXPECT_EQ(count_rows(*pool, "SELECT COUNT(*) AS n FROM t"), 0);
  // A failed rollback would have closed the connection and left 0, as in the test above, so 1
  // confirms that it went through.
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Transaction, ABusyWriterWaitsForTheOtherToCommit) {
  TempDir dir;
  auto pool = test::open_pool(dir / "t.db");
  ASSERT_TRUE(pool->execute("CREATE TABLE t (n INTEGER)"));
  auto tx = *pool->begin();
  // The uncommitted insert keeps SQLite's write lock on the file, which a second connection cannot
  // get until the commit.
  ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (1)"));
  // Shows only that the other thread has started, not that it is already waiting for the lock. The
  // outcome is the same either way: if the commit wins, the insert simply finds the lock free.
  test::BoundedLatch waiting(1);
  test::BoundedThread other([&] {
    waiting.count_down();
    // Meets the lock held by `tx` and waits within the busy timeout.
    auto r = pool->execute("INSERT INTO t VALUES (2)");
    EXPECT_TRUE(r) << r.error().text();
  });
  ASSERT_TRUE(waiting.wait());
  std::this_thread::yield();
  // The commit has to come before the join, because the other thread's insert cannot finish while
  // this transaction holds the lock.
  ASSERT_TRUE(tx.commit());
  ASSERT_TRUE(other.join_within());
  EXPECT_EQ(count_rows(*pool, "SELECT COUNT(*) AS n FROM t"), 2);
}

// ---------------------------------------------------------------------------------------------------------
// initialize_db

TEST(InitializeDb, FirstStartCreatesAPrivateFolderTheFileAndSeedsThePresets) {
  TempDir dir;
  const auto data = dir / "share" / "com.pelnor.tervia-translator";
  // The logger is shared by the whole process. Lines left by earlier tests would break the exact
  // comparison below.
  LOGGER().clear();
  auto pool = test::init_db(data);
  ASSERT_TRUE(pool);

  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits. 0700 lets the owner alone
  // list, enter or change the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The parent did not exist either, and a folder created on the way must be just as private as
  // the last one.
  ASSERT_EQ(::stat((dir / "share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(data / "tervia_translator.db"));

  // The whole list is compared, so the order counts as well: folder, file check, connection,
  // presets in table order, then the speech preset. The file check must say false even on a start
  // that succeeds, because it comes before the connection that creates the file.
  std::vector<std::string> expected = {"[DB] 开始初始化数据库...", "[DB] 目录不存在，正在创建...", "[DB] 目录创建成功",
                                       "[DB] 已解析应用数据库位置", "[DB] 数据库是否存在: false",
                                       "[DB] 正在连接数据库...", "[DB] 数据库连接成功",
                                       "[DB] 正在初始化服务商配置..."};
  for (const auto& p : PROVIDER_PRESETS)
    expected.push_back("[DB] 服务商 " + std::string(p.id) + " 初始化完成, rows_affected: 1");
  expected.push_back("[DB] 正在初始化语音服务商配置...");
  expected.push_back("[DB] 语音服务商 xiaomi 初始化完成, rows_affected: 1");
  expected.push_back("[DB] 数据库初始化完成!");
  EXPECT_EQ(test::log_messages(), expected);

  auto rows = *repo::settings::list_providers(*pool);
  ASSERT_EQ(rows.size(), 8u);
  // Rows are matched to their presets by name, so the test does not depend on the order of the
  // list. The ASSERT protects the dereferences that follow it.
  for (const auto& r : rows) {
    const auto* preset = preset_by_id(r.provider_name);
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(r.enabled, r.provider_name == "zhipu" ? 1 : 0);
    EXPECT_EQ(r.model, preset->default_model);
    EXPECT_EQ(r.base_url, std::string(preset->default_base_url));
  }
  auto speech = *repo::settings::list_speech_providers(*pool);
  ASSERT_EQ(speech.size(), 1u);
  // The fields are, in order, name, enabled flag, model, base URL, voice and audio format.
  EXPECT_EQ(speech[0], (repo::settings::SpeechProviderRecord{"xiaomi", 0, "mimo-v2-tts",
                                                             std::string(SPEECH_PROVIDER_PRESET.default_base_url),
                                                             "mimo_default", "wav"}));
  // Comparing NULL with <> is not true in SQL, so a NULL key and an empty key both count as "no
  // key" here.
  EXPECT_EQ(count_rows(*pool, "SELECT COUNT(*) AS n FROM provider_configs WHERE api_key <> ''"), 0);
  // Exactly one row must match. A migration recorded twice would give 2, and a NULL or negative
  // execution time would give 0.
  EXPECT_EQ(count_rows(*pool, "SELECT COUNT(*) AS n FROM _sqlx_migrations WHERE version = 1 AND success = 1 AND "
                              "description = 'baseline' AND execution_time >= 0"),
            1);
  // No line names a path.
  for (const auto& line : test::log_messages()) EXPECT_EQ(line.find(dir.path().string()), std::string::npos) << line;
}

TEST(InitializeDb, LaterStartsChangeNothingButFillBlankPresetValues) {
  TempDir dir;
  const auto file = dir / "tervia_translator.db";
  // The returned pool is dropped at the end of the statement, so this start is over before the
  // file is edited directly.
  ASSERT_TRUE(test::init_db(dir.path()));
  // The user's choices, blanks to be filled, and a custom row.
  test::exec_sql(file,
                 "UPDATE provider_configs SET enabled = 0 WHERE provider_name = 'zhipu';"
                 "UPDATE provider_configs SET enabled = 1, model = 'gpt-4o' WHERE provider_name = 'openai';"
                 "UPDATE provider_configs SET model = '  ', base_url = NULL, updated_at = '2020-01-01 00:00:00' "
                 "WHERE provider_name = 'deepseek';"
                 "UPDATE provider_configs SET base_url = ' ' WHERE provider_name = 'claude';"
                 "UPDATE speech_provider_configs SET voice = '', audio_format = ' ', model = 'm2';"
                 "INSERT INTO provider_configs (provider_name, enabled, model) VALUES ('mine', 0, '');");
  // Taken after the edits, so this is the state the second start meets.
  const auto before = test::dump_database(file);

  LOGGER().clear();
  auto pool = test::init_db(dir.path());
  ASSERT_TRUE(pool);
  const auto lines = test::log_messages();
  EXPECT_TRUE(contains(lines, "[DB] 目录已存在"));
  EXPECT_TRUE(contains(lines, "[DB] 数据库是否存在: true"));
  // The count is 0 even for presets whose blanks this start fills in: the line reports the insert,
  // which finds the row already there, and not the fill that goes with it.
  for (const auto& p : PROVIDER_PRESETS)
    EXPECT_TRUE(contains(lines, "[DB] 服务商 " + std::string(p.id) + " 初始化完成, rows_affected: 0"));
  EXPECT_TRUE(contains(lines, "[DB] 语音服务商 xiaomi 初始化完成, rows_affected: 0"));

  auto zhipu = *repo::settings::get_provider(*pool, "zhipu");
  EXPECT_EQ(zhipu->enabled, 0);  // never enabled again
  auto openai = *repo::settings::get_provider(*pool, "openai");
  EXPECT_EQ(openai->enabled, 1);
  EXPECT_EQ(openai->model, "gpt-4o");
  auto deepseek = *repo::settings::get_provider(*pool, "deepseek");
  // The model was two spaces and the URL was NULL. Text made only of spaces counts as blank, just
  // like a missing value.
  EXPECT_EQ(deepseek->model, "deepseek-chat");
  EXPECT_EQ(deepseek->base_url, std::string(preset_by_id("deepseek")->default_base_url));
  EXPECT_EQ(repo::settings::get_provider(*pool, "claude")->value().base_url, std::string(preset_by_id("claude")->default_base_url));
  // This row belongs to no preset, so there is nothing to fill it from: the empty model and the
  // missing URL stay as they were.
  auto mine = *repo::settings::get_provider(*pool, "mine");
  EXPECT_EQ(mine, (repo::settings::ProviderRecord{"mine", 0, "", std::nullopt}));
  auto speech = *repo::settings::get_speech_provider(*pool, "xiaomi");
  // The model differs from the preset's but is not blank, so it is kept, while the blank voice and
  // format beside it are filled.
  EXPECT_EQ(speech->model, "m2");
  EXPECT_EQ(speech->voice, "mimo_default");
  EXPECT_EQ(speech->audio_format, "wav");
  // The fill statements leave `updated_at` alone.
  EXPECT_EQ(count_rows(*pool, "SELECT COUNT(*) AS n FROM provider_configs WHERE provider_name = 'deepseek' AND "
                              "updated_at = '2020-01-01 00:00:00'"),
            1);

  // A third start changes nothing at all.
  const auto after_second = test::dump_database(file);
  // Guards the comparison below: the second start did write, and the dump shows it. Once nothing
  // is blank any more, another start has to leave the dump identical.
  EXPECT_NE(before, after_second);
  ASSERT_TRUE(test::init_db(dir.path()));
  EXPECT_EQ(test::dump_database(file), after_second);
}

TEST(InitializeDb, ZhipuIsNotCreatedWhileAnotherRowIsEnabled) {
  TempDir dir;
  ASSERT_TRUE(test::init_db(dir.path()));
  test::exec_sql(dir / "tervia_translator.db",
                 "DELETE FROM provider_configs WHERE provider_name = 'zhipu';"
                 "UPDATE provider_configs SET enabled = 1 WHERE provider_name = 'ollama';");
  LOGGER().clear();
  auto pool = test::init_db(dir.path());
  ASSERT_TRUE(pool);
  // Creating the row again would bring it in enabled, as on a first start, and there would be two
  // enabled providers. The insert is skipped instead, which shows as 0 rows.
  EXPECT_TRUE(contains(test::log_messages(), "[DB] 服务商 zhipu 初始化完成, rows_affected: 0"));
  // The `*` unwraps the query's result, so the check is on the optional inside it: the query
  // worked and found no row.
  EXPECT_FALSE(*repo::settings::get_provider(*pool, "zhipu"));
}

TEST(InitializeDb, ASeedingFailureIsLoggedWithTheIdAndReturnedWithoutIt) {
  TempDir dir;
  const auto file = dir / "tervia_translator.db";
  // A full start creates the table that the trigger is attached to. The rows are deleted
  // afterwards so that the next start has to insert them again.
  ASSERT_TRUE(test::init_db(dir.path()));
  // The fourth preset's insert aborts; the seeding is not one transaction, so the first three stay done.
  test::exec_sql(file,
                 "DELETE FROM provider_configs;"
                 "CREATE TRIGGER fail_fourth BEFORE INSERT ON provider_configs WHEN NEW.provider_name = 'xiaomi' "
                 "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  LOGGER().clear();
  auto pool = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return dir.path(); });
  ASSERT_FALSE(pool);
  // 1811 is the extended code SQLITE_CONSTRAINT_TRIGGER, 19 + 7 * 256. The plain constraint code
  // would be 19, so extended codes are what gets reported.
  EXPECT_EQ(pool.error(), "error returned from database: (code: 1811) injected failure");
  const auto lines = test::log_messages();
  EXPECT_EQ(lines.back(), "[DB] 插入服务商 xiaomi 配置失败: " + pool.error());
  EXPECT_TRUE(contains(lines, "[DB] 服务商 deepseek 初始化完成, rows_affected: 1"));
  // The failed start returned no pool, so the rows are counted through a new one.
  auto check = test::open_pool(file);
  EXPECT_EQ(count_rows(*check, "SELECT COUNT(*) AS n FROM provider_configs"), 3);
}

TEST(InitializeDb, ADataFolderThatCannotBeCreatedGivesTheRedactedError) {
  TempDir dir;
  // A regular file in the middle of the path makes creating the folder fail with ENOTDIR, number
  // 20, whatever rights the user has. A read-only folder would not stop a test run as root.
  test::write_file(dir / "blocker", "a file where a folder should be");
  const auto data = dir / "blocker" / "com.pelnor.tervia-translator";
  LOGGER().clear();
  auto pool = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return data; });
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "failed to create directory [应用数据目录]: Not a directory (os error 20)");
  const auto lines = test::log_messages();
  EXPECT_EQ(lines.back(), "[DB] 创建目录失败: " + pool.error());
  for (const auto& line : lines) EXPECT_EQ(line.find(dir.path().string()), std::string::npos) << line;

  // A folder name that is not UTF-8 is still replaced as a whole.
  const auto odd = dir / "blocker" / "data-\xFF\xFE";
  auto again = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return odd; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "failed to create directory [应用数据目录]: Not a directory (os error 20)");
}

TEST(InitializeDb, ADataFolderThatIsAFileSaysSo) {
  TempDir dir;
  // The data "folder" exists but is a file: the error names the folder (redacted) and the reason, never
  // SQLite's bare "unable to open database file".
  test::write_file(dir / "data", "");
  LOGGER().clear();
  auto pool = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return dir / "data"; });
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "failed to create directory [应用数据目录]: Not a directory (os error 20)");
  const auto lines = test::log_messages();
  EXPECT_EQ(lines.back(), "[DB] 创建目录失败: " + pool.error());
  // A file of that name must not pass for an existing folder. Otherwise the start would go on and
  // fail later, in SQLite.
  EXPECT_FALSE(contains(lines, "[DB] 目录已存在"));
  for (const auto& line : lines) EXPECT_EQ(line.find(dir.path().string()), std::string::npos) << line;
  // The failed start leaves the file in place and does not replace it with a folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data"));
}

TEST(InitializeDb, AFolderWhereTheFileCannotBeOpenedFailsToConnect) {
  TempDir dir;
  // The folder is fine but the database's name is taken by a folder: the file cannot be opened.
  std::filesystem::create_directories(dir / "data" / "tervia_translator.db");
  LOGGER().clear();
  auto pool = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return dir / "data"; });
  ASSERT_FALSE(pool);
  // Code 14 is SQLITE_CANTOPEN. The folder step has passed by then, which is why the line for an
  // existing folder is expected and the last line belongs to the connection step.
  EXPECT_EQ(pool.error(), "error returned from database: (code: 14) unable to open database file");
  const auto lines = test::log_messages();
  EXPECT_TRUE(contains(lines, "[DB] 目录已存在"));
  EXPECT_EQ(lines.back(), "[DB] 连接数据库失败: " + pool.error());
}

TEST(InitializeDb, TheShellsErrorIsLoggedAndReturned) {
  LOGGER().clear();
  auto pool = initialize_db([]() -> Expected<std::filesystem::path, std::string> { return unexpected(std::string("no home")); });
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "no home");
  // Comparing the complete list shows that no later step ran: no folder line and no connection
  // line follow the error.
  EXPECT_EQ(test::log_messages(), (std::vector<std::string>{"[DB] 开始初始化数据库...", "[DB] 获取应用数据目录失败: no home"}));
}

TEST(InitializeDb, WorksFromAnotherThread) {
  TempDir dir;
  std::shared_ptr<DbPool> pool;
  // The temporary thread is joined within the same statement, so `pool` is fully written before it
  // is read. The query below then uses the pool on a different thread from the one that opened it.
  std::jthread([&] { pool = test::init_db(dir.path()); }).join();
  ASSERT_TRUE(pool);
  EXPECT_EQ(repo::settings::list_providers(*pool)->size(), 8u);
}

TEST(RedactPath, ReplacesEveryOccurrenceAndLeavesEmptyPathsAlone) {
  EXPECT_EQ(redact_path("open /a/b failed; /a/b missing", "/a/b", "[应用数据库]"), "open [应用数据库] failed; [应用数据库] missing");
  // An empty search text would match at every position, so an empty path has to leave the message
  // as it is.
  EXPECT_EQ(redact_path("unchanged /a", "", "[X]"), "unchanged /a");
  // Bytes that are not UTF-8 are compared as U+FFFD.
  EXPECT_EQ(redact_path("at /d/\xEF\xBF\xBD/x", std::filesystem::path("/d/\xFF/x"), "[D]"), "at [D]");
}
