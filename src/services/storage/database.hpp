#pragma once
// The SQLite access layer: a small fair connection pool (at most five connections), connections with a
// prepared-statement cache, typed row reads by column name, RAII transactions, and cancellation of both
// the wait for a connection (std::stop_token) and a running statement (progress handler).
//
// Every call blocks its calling thread; any thread may call. A connection is used by one thread at a time
// (the one holding its `PooledConnection`).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/expected.hpp"
#include "utils/try.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tervia {

struct DbError {
  enum class Kind {
    Database,      // SQLite reported an error; `code` is its extended result code
    PoolTimedOut,  // no connection within the acquire timeout
    PoolClosed,    // the pool was closed
    Cancelled,     // the wait or the statement was cancelled through a stop token
    Decode,        // a column is missing or holds a value of another type
    Migrate,       // the migration runner refused the database
  };
  Kind kind = Kind::Database;
  int code = 0;
  std::string message;

  // The error's display text, as it reaches error replies and log lines.
  std::string text() const;
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // Another connection held the lock for longer than the busy timeout.
  bool is_busy() const;
};

template <class T>
using DbResult = Expected<T, DbError>;
using DbStatus = Expected<void, DbError>;

// One bound parameter. `std::nullopt` / `nullptr` bind NULL.
class SqlParam {
 public:
  using Blob = std::span<const std::uint8_t>;
  SqlParam(std::nullptr_t) {}
  SqlParam(std::nullopt_t) {}
  SqlParam(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  SqlParam(int v) : v_(static_cast<std::int64_t>(v)) {}
  SqlParam(std::int64_t v) : v_(v) {}
  SqlParam(double v) : v_(v) {}
  SqlParam(std::string_view v) : v_(v) {}
  SqlParam(const char* v) : v_(std::string_view(v)) {}
  SqlParam(const std::string& v) : v_(std::string_view(v)) {}
  SqlParam(const std::optional<std::string>& v) {
    if (v) v_ = std::string_view(*v);
  }
  SqlParam(Blob v) : v_(v) {}

  const auto& value() const { return v_; }

 private:
  std::variant<std::monostate, std::int64_t, double, std::string_view, Blob> v_;
};

using SqlParams = std::initializer_list<SqlParam>;

// The current result row of a running statement. Columns are found by name; a missing column, or a value
// of another storage class than the one asked for, is a decoding error.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  DbResult<std::string> text(std::string_view column) const;
  DbResult<std::optional<std::string>> optional_text(std::string_view column) const;
  DbResult<std::int64_t> i64(std::string_view column) const;
  DbResult<std::int32_t> i32(std::string_view column) const;
  DbResult<std::vector<std::uint8_t>> blob(std::string_view column) const;
  DbResult<bool> boolean(std::string_view column) const;

 private:
  DbResult<int> index_of(std::string_view column) const;
  sqlite3_stmt* stmt_;
};

class Connection;

// While alive, a running statement of the connection is interrupted once the token fires (the statement
// then fails with a Cancelled error).
class CancelWatch {
 public:
  CancelWatch(Connection& conn, std::stop_token token);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  Connection* conn_;
  std::stop_token previous_;
};

class Connection {
 public:
  struct Options {
    std::chrono::milliseconds busy_timeout{5000};
    std::size_t statement_cache_capacity = 100;
    bool create_if_missing = true;
    // Write-ahead log with a full sync at every commit (set on each connection; the log mode stays in the
    // file). A commit then costs one sync of the log instead of the several syncs and the file deletion of
    // a rollback journal, readers no longer wait for a writer, and a committed row still survives a crash
    // or a power cut. Off: SQLite's defaults.
    bool write_ahead_log = false;
  };

  static DbResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; returns the number of rows it changed. Result rows, if any, are skipped.
  DbResult<std::uint64_t> execute(std::string_view sql, SqlParams params = {});
  // Runs a script of several statements (no parameters, not cached).
  DbStatus execute_script(std::string_view sql);
  // Runs one statement and calls `on_row` for each result row; the first error ends the run.
  DbStatus for_each_row(std::string_view sql, SqlParams params, const std::function<DbStatus(const Row&)>& on_row);

  template <class T, class Decode>
  DbResult<std::vector<T>> fetch_all(std::string_view sql, SqlParams params, Decode&& decode) {
    std::vector<T> out;
    TRY(for_each_row(sql, params, [&](const Row& row) -> DbStatus {
      out.push_back(TRY(decode(row)));
      return {};
    }));
    return out;
  }

  template <class T, class Decode>
  DbResult<std::optional<T>> fetch_optional(std::string_view sql, SqlParams params, Decode&& decode) {
    std::optional<T> out;
    TRY(for_each_row(sql, params, [&](const Row& row) -> DbStatus {
      if (out) return {};
      out = TRY(decode(row));
      return {};
    }));
    return out;
  }

  // True when no transaction is open on the connection.
  bool in_autocommit() const;
  // Interrupts a running statement from any thread.
  void interrupt();

  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }
  void mark_idle() { idle_since_ = std::chrono::steady_clock::now(); }

  // Tests and benchmarks: the number of statements currently cached.
  std::size_t cached_statements() const;

 private:
  friend class CancelWatch;
  Connection(sqlite3* db, const Options& options);

  struct Prepared;
  DbResult<Prepared> prepare(std::string_view sql);
  void release(Prepared& p);
  DbError last_error(int rc) const;
  static int progress_handler(void* self);

  sqlite3* db_;
  Options options_;
  std::chrono::steady_clock::time_point created_at_;
  std::chrono::steady_clock::time_point idle_since_;
  std::stop_token cancel_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

class DbPool;
struct PoolShared;

// A connection taken from the pool; goes back to it when dropped (or is closed, when marked broken or
// when the pool is gone).
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::unique_ptr<Connection> conn, std::shared_ptr<PoolShared> pool);
  ~PooledConnection();
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& get() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // The connection is closed instead of going back to the pool.
  void mark_broken() { broken_ = true; }

 private:
  void give_back();
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<PoolShared> pool_;
  bool broken_ = false;
};

// "BEGIN" on creation; rolled back when dropped without a commit. A connection whose rollback fails is
// closed rather than returned to the pool.
class Transaction {
 public:
  static DbResult<Transaction> begin(PooledConnection conn);
  ~Transaction();
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept;

  Connection& conn() const { return conn_.get(); }
  Connection* operator->() const { return &conn_.get(); }

  DbStatus commit();
  DbStatus rollback();
  // The connection back, for further use by the caller; an open transaction is rolled back first.
  PooledConnection release() &&;

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)), active_(true) {}
  void drop_rollback();
  PooledConnection conn_;
  bool active_ = false;
};

struct DbPoolOptions {
  std::filesystem::path path;
  Connection::Options connection;
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds max_lifetime{1800 * 1000};
  std::chrono::milliseconds idle_timeout{600 * 1000};
  bool test_before_acquire = true;
};

class DbPool {
 public:
  // Opens one connection at once (so an unusable file fails here) and keeps it idle.
  static DbResult<std::shared_ptr<DbPool>> open(DbPoolOptions options);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // Waits for a connection, first come first served, at most the acquire timeout; gives up with a
  // Cancelled error as soon as `token` fires.
  DbResult<PooledConnection> acquire(std::stop_token token = {});
  // Acquires a connection and begins a transaction on it.
  DbResult<Transaction> begin(std::stop_token token = {});

  // One statement on a connection of its own.
  DbResult<std::uint64_t> execute(std::string_view sql, SqlParams params = {});

  template <class T, class Decode>
  DbResult<std::vector<T>> fetch_all(std::string_view sql, SqlParams params, Decode&& decode) {
    PooledConnection conn = TRY(acquire());
    return conn.get().template fetch_all<T>(sql, params, std::forward<Decode>(decode));
  }

  template <class T, class Decode>
  DbResult<std::optional<T>> fetch_optional(std::string_view sql, SqlParams params, Decode&& decode) {
    PooledConnection conn = TRY(acquire());
    return conn.get().template fetch_optional<T>(sql, params, std::forward<Decode>(decode));
  }

  // Closes idle connections and refuses further acquires; connections in use close when returned.
  void close();

  // Observers for tests: open connections (idle and in use), idle connections, waiting callers.
  std::size_t size() const;
  std::size_t idle() const;
  std::size_t waiting() const;

 private:
  explicit DbPool(std::shared_ptr<PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<PoolShared> shared_;
};

}  // namespace tervia
