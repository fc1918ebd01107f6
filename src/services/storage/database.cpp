/*
 * Runs SQL on SQLite through a bounded pool of connections. DbPool::acquire lends a
 * PooledConnection, whose destructor hands it back to PoolShared, where it goes to the first
 * waiter, to the idle queue, or is closed. Statements are taken from a per-connection cache,
 * bound, stepped and reset, while Row decodes columns strictly by storage class. CancelWatch ties
 * a stop token to a connection, and Transaction rolls back on destruction unless it was committed.
 * One mutex guards the pool's state; acquire opens connections outside it, since opening can block
 * and its failure path takes the lock again.
 */
#include "services/storage/database.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tervia {

// ---------------------------------------------------------------------------------------------------------
// Errors

std::string DbError::text() const {
  // Only errors from SQLite carry the code in their text, for example "(code: 517)"; the other
  // kinds are described by their message alone.
  if (kind == Kind::Database)
    return "error returned from database: (code: " + std::to_string(code) + ") " + message;
  return message;
}

// Extended codes keep the primary code in the low byte, so the mask also catches variants:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool DbError::is_busy() const { return kind == Kind::Database && (code & 0xff) == SQLITE_BUSY; }

namespace {

DbError decode_error(std::string message) { return DbError{DbError::Kind::Decode, 0, std::move(message)}; }

// Shared by the checks made before any work starts and by statements stopped midway, so callers
// see one kind of error for both.
DbError cancelled_error() {
  return DbError{DbError::Kind::Cancelled, SQLITE_INTERRUPT, "the database operation was cancelled"};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Rows

DbResult<int> Row::index_of(std::string_view column) const {
  // Names are compared exactly, including case, and the first match wins when a join yields the
  // same name twice. The scan runs again for each column read.
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name && column == name) return i;
  }
  return unexpected(decode_error("no column found for name: " + std::string(column)));
}

namespace {
DbError mismatch(std::string_view column, const char* expected, int found) {
  return decode_error("error occurred while decoding column \"" + std::string(column) +
                      "\": mismatched types; expected " + expected + ", found " + storage_class_name(found));
}
}  // namespace

// SQL NULL becomes an empty optional, while any storage class other than TEXT is an error; numbers
// are not converted to text.
DbResult<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  const int i = TRY(index_of(column));
  // The type is read before the value because SQLite leaves it undefined once a column access has
  // converted the value.
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return unexpected(mismatch(column, "TEXT", type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked for after sqlite3_column_text, so the length is that of the UTF-8 form. Using it keeps
  // text with embedded NUL characters whole.
  const int len = sqlite3_column_bytes(stmt_, i);
  return std::optional<std::string>(std::string(p ? p : "", static_cast<std::size_t>(len)));
}

// For columns that must hold a value: NULL is reported as a type mismatch, whereas an empty string
// is returned as such.
DbResult<std::string> Row::text(std::string_view column) const {
  std::optional<std::string> v = TRY(optional_text(column));
  if (!v) return unexpected(mismatch(column, "TEXT", SQLITE_NULL));
  return std::move(*v);
}

// Accepts only the INTEGER storage class, so a REAL 3.0 or a TEXT '3' is rejected instead of being
// converted by SQLite.
DbResult<std::int64_t> Row::i64(std::string_view column) const {
  const int i = TRY(index_of(column));
  const int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_INTEGER) return unexpected(mismatch(column, "INTEGER", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

// Refuses to narrow silently: 2147483647 is returned, 2147483648 is a decode error.
DbResult<std::int32_t> Row::i32(std::string_view column) const {
  const std::int64_t v = TRY(i64(column));
  if (v < INT32_MIN || v > INT32_MAX)
    return unexpected(decode_error("error occurred while decoding column \"" + std::string(column) +
                                   "\": value out of range for a 32-bit integer"));
  return static_cast<std::int32_t>(v);
}

// Any non-zero integer counts as true, so 2 and -1 do as well as 1; NULL is an error through i64.
DbResult<bool> Row::boolean(std::string_view column) const {
  return TRY(i64(column)) != 0;
}

DbResult<std::vector<std::uint8_t>> Row::blob(std::string_view column) const {
  const int i = TRY(index_of(column));
  const int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_BLOB) return unexpected(mismatch(column, "BLOB", type));
  // SQLite returns a null pointer for a zero-length blob; with a length of 0 the range below is
  // then empty and gives an empty vector.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int len = sqlite3_column_bytes(stmt_, i);
  return std::vector<std::uint8_t>(p, p + len);
}

// ---------------------------------------------------------------------------------------------------------
// Connections

// A least-recently-used cache of prepared statements keyed by their SQL text.
struct Connection::Cache {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::list<Entry> lru;  // most recently used first
  // The keys are views into Entry::sql. List nodes do not move when spliced, so the views stay
  // valid, but an index entry must go before its node does.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
};

// A cached statement belongs to the cache and outlives its use; an uncached one belongs to the
// holder and is finalized by release.
struct Connection::Prepared {
  sqlite3_stmt* stmt = nullptr;
  bool cached = false;
};

Connection::Connection(sqlite3* db, const Options& options)
    : db_(db),
      options_(options),
      created_at_(std::chrono::steady_clock::now()),
      idle_since_(created_at_),
      cache_(std::make_unique<Cache>()) {}

Connection::~Connection() {
  // Statements are finalized first, because sqlite3_close_v2 keeps the database handle alive while
  // any of them remains.
  for (auto& e : cache_->lru) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

// Either returns a connection that has read the schema and has its settings applied, or closes the
// handle and returns the error.
DbResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, const Options& options) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, so a connection may be used by only one thread
  // at a time; the pool lends each one to a single holder.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the details and must be closed. The
    // error copies the message first, because closing the handle invalidates it.
    DbError err{DbError::Kind::Database, db ? sqlite3_extended_errcode(db) : rc,
                db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return unexpected(std::move(err));
  }
  // From here on, step and prepare return extended codes, which is why comparisons elsewhere mask
  // with 0xff.
  sqlite3_extended_result_codes(db, 1);
  // Set before the first read, so that even the schema check below waits for a lock instead of
  // failing at once.
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  // Reading the schema makes a file that is not a database fail now rather than at first use.
  rc = sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DbError err{DbError::Kind::Database, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
    sqlite3_close_v2(db);
    return unexpected(std::move(err));
  }
  if (options.write_ahead_log) {
    // A file that cannot switch (another process holds it in rollback mode, a file system without shared
    // memory) keeps its journal; the full sync below still holds for it.
    (void)sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // In WAL mode FULL syncs the log at every commit, so a committed transaction survives a power
    // loss. Unlike the journal switch, a failure here rejects the connection.
    rc = sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      DbError err{DbError::Kind::Database, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
      sqlite3_close_v2(db);
      return unexpected(std::move(err));
    }
  }
  return std::unique_ptr<Connection>(new Connection(db, options));
}

// Must be called before anything else touches the connection, since the message is the one of the
// latest SQLite call. Interrupts are turned into the cancelled kind.
DbError Connection::last_error(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT) return cancelled_error();
  return DbError{DbError::Kind::Database, rc, sqlite3_errmsg(db_)};
}

// SQLite calls this while a statement runs; a non-zero return makes that statement end with
// SQLITE_INTERRUPT.
int Connection::progress_handler(void* self) {
  return static_cast<Connection*>(self)->cancel_.stop_requested() ? 1 : 0;
}

// SQLite allows this call from another thread, provided the connection is not closed meanwhile.
// The statement it stops reports a cancellation through last_error.
void Connection::interrupt() { sqlite3_interrupt(db_); }

bool Connection::in_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::size_t Connection::cached_statements() const { return cache_->lru.size(); }

// Returns a statement ready to bind, from the cache when possible. Only the first statement in the
// SQL is compiled, as no tail is asked for; scripts go through execute_script.
DbResult<Connection::Prepared> Connection::prepare(std::string_view sql) {
  auto& c = *cache_;
  if (auto it = c.index.find(sql); it != c.index.end()) {
    if (!sqlite3_stmt_busy(it->second->stmt)) {
      // Moves the entry to the front without copying it, so the iterator kept in the index stays
      // valid.
      c.lru.splice(c.lru.begin(), c.lru, it->second);
      return Prepared{it->second->stmt, true};
    }
    // The same statement is still running further up (a nested use): a fresh, uncached copy.
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return unexpected(last_error(rc));
    return Prepared{stmt, false};
  }
  const bool cache = options_.statement_cache_capacity > 0;
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long, so that it avoids
  // using up its lookaside memory.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return unexpected(last_error(rc));
  // SQL made up only of blanks or comments compiles successfully to a null statement, which could
  // not be stepped.
  if (!stmt) return unexpected(DbError{DbError::Kind::Database, SQLITE_MISUSE, "empty statement"});
  if (!cache) return Prepared{stmt, false};
  while (c.lru.size() >= options_.statement_cache_capacity) {
    // Evict the least recently used statement that is not running.
    auto victim = c.lru.end();
    for (auto it = c.lru.rbegin(); it != c.lru.rend(); ++it)
      if (!sqlite3_stmt_busy(it->stmt)) { victim = std::prev(it.base()); break; }
    // Every cached statement is in use, so the new one stays outside the cache and the capacity is
    // not exceeded.
    if (victim == c.lru.end()) return Prepared{stmt, false};
    // Erased from the index first, because the key is a view into the entry that is removed two
    // lines below.
    c.index.erase(victim->sql);
    sqlite3_finalize(victim->stmt);
    c.lru.erase(victim);
  }
  c.lru.push_front(Cache::Entry{std::string(sql), stmt});
  // The key is taken from the stored entry and not from the argument, whose buffer may be gone
  // after this call.
  c.index.emplace(c.lru.front().sql, c.lru.begin());
  return Prepared{stmt, true};
}

// Ends the use of a statement and may be called twice, since the pointer is cleared. The reset
// lets a cached statement be found idle again and ends any read it still holds open.
void Connection::release(Prepared& p) {
  if (!p.stmt) return;
  sqlite3_reset(p.stmt);
  // Bound text and blobs are borrowed from the caller, so a cached statement must not keep
  // pointing at them.
  sqlite3_clear_bindings(p.stmt);
  if (!p.cached) sqlite3_finalize(p.stmt);
  p.stmt = nullptr;
}

namespace {

// Binds in order from index 1, as SQLite numbers parameters, and stops at the first failure. Text
// and blobs are bound without a copy, so the caller's data must stay alive until the statement is
// released.
int bind_all(sqlite3_stmt* stmt, SqlParams params) {
  // Static because SQLite keeps the pointer after this function has returned.
  static const char kEmpty[1] = {0};
  int i = 1;
  for (const SqlParam& p : params) {
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            rc = sqlite3_bind_null(stmt, i);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            rc = sqlite3_bind_int64(stmt, i, v);
          } else if constexpr (std::is_same_v<V, double>) {
            rc = sqlite3_bind_double(stmt, i, v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            // A null pointer would bind NULL; an empty text must stay an empty text.
            rc = sqlite3_bind_text64(stmt, i, v.data() ? v.data() : kEmpty, v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            rc = sqlite3_bind_blob64(stmt, i, v.data() ? static_cast<const void*>(v.data()) : kEmpty, v.size(),
                                     SQLITE_STATIC);
          }
        },
        p.value());
    if (rc != SQLITE_OK) return rc;
    ++i;
  }
  return SQLITE_OK;
}

}  // namespace

// Runs one statement and passes each row to on_row, which may be null when rows do not matter. An
// error from on_row stops the loop and is returned. The Row is valid only during the callback, but
// the callback may run further statements on this connection, even the same SQL.
DbStatus Connection::for_each_row(std::string_view sql, SqlParams params,
                                  const std::function<DbStatus(const Row&)>& on_row) {
  if (cancel_.stop_requested()) return unexpected(cancelled_error());
  Prepared p = TRY(prepare(sql));
  // Releases the statement on every way out, including bind errors and a failing callback. Error
  // values are built before this runs, so their message is still the right one.
  struct Releaser {
    Connection* c;
    Prepared* p;
    ~Releaser() { c->release(*p); }
  } releaser{this, &p};

  const int expected = sqlite3_bind_parameter_count(p.stmt);
  // SQLite treats an unbound parameter as NULL, so without this check a forgotten argument would
  // quietly write or match NULL.
  if (expected != static_cast<int>(params.size()))
    return unexpected(DbError{DbError::Kind::Database, SQLITE_RANGE,
                              "expected " + std::to_string(expected) + " parameters, got " +
                                  std::to_string(params.size())});
  if (int rc = bind_all(p.stmt, params); rc != SQLITE_OK) return unexpected(last_error(rc));

  const Row row(p.stmt);
  for (;;) {
    const int rc = sqlite3_step(p.stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return unexpected(last_error(rc));
    if (on_row) TRY(on_row(row));
  }
}

// The count is that of the latest INSERT, UPDATE or DELETE on the connection. SQLite does not
// reset it for other statements, so it has no meaning after BEGIN or CREATE TABLE.
DbResult<std::uint64_t> Connection::execute(std::string_view sql, SqlParams params) {
  TRY(for_each_row(sql, params, nullptr));
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// Runs several statements in turn, without parameters, and discards rows. It stops at the first
// failure; earlier statements keep their effect unless the script opened a transaction.
DbStatus Connection::execute_script(std::string_view sql) {
  if (cancel_.stop_requested()) return unexpected(cancelled_error());
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  DbError err = (rc & 0xff) == SQLITE_INTERRUPT
                    ? cancelled_error()
                    : DbError{DbError::Kind::Database, sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)};
  // The message was allocated by SQLite and has been copied into the error above; freeing a null
  // pointer does nothing.
  sqlite3_free(msg);
  return unexpected(std::move(err));
}

// Replaces the connection's token for the lifetime of this object and remembers the old one, so
// watches can be nested as long as they end in reverse order.
CancelWatch::CancelWatch(Connection& conn, std::stop_token token) : conn_(&conn), previous_(conn.cancel_) {
  conn.cancel_ = std::move(token);
  // A token that can never fire needs no handler. One left by an outer watch may stay installed,
  // as it reads the current token and finds no stop. The handler runs about every 100 virtual
  // machine instructions.
  if (conn.cancel_.stop_possible())
    sqlite3_progress_handler(conn.db_, 100, &Connection::progress_handler, &conn);
}

CancelWatch::~CancelWatch() {
  conn_->cancel_ = std::move(previous_);
  // The handler stays when the restored token can still fire, because the outer watch relies on
  // it.
  if (!conn_->cancel_.stop_possible()) sqlite3_progress_handler(conn_->db_, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Pool

struct PoolShared {
  // One thread blocked in acquire. It is granted either a returned connection or a permit, and
  // whoever grants it also takes it off the queue.
  struct Waiter {
    std::condition_variable_any cv;
    std::unique_ptr<Connection> conn;
    bool permit = false;  // may open a new connection in the slot reserved for it
  };

  explicit PoolShared(DbPoolOptions o) : options(std::move(o)) {}

  DbPoolOptions options;
  mutable std::mutex mutex;
  std::deque<std::unique_ptr<Connection>> idle;  // most recently returned at the back
  std::deque<std::shared_ptr<Waiter>> waiters;   // arrival order
  std::size_t size = 0;                          // open connections plus slots being opened
  bool closed = false;

  // Either limit suffices: total age since opening, or time since the connection was last
  // returned.
  bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
    return now - c.created_at() >= options.max_lifetime || now - c.idle_since() >= options.idle_timeout;
  }

  // A slot was freed: the first waiter may open a connection in it. Lock held.
  void pass_permit_locked() {
    if (waiters.empty() || closed) return;
    auto w = waiters.front();
    waiters.pop_front();
    w->permit = true;
    // Counts the reserved slot at once, so no other caller can take it before the waiter wakes.
    // With a maximum of 5, closing one connection gives 4, and the permit makes it 5 again.
    ++size;
    w->cv.notify_one();
  }

  // Takes back a connection and decides its fate. The mutex must not be held by the caller.
  void release(std::unique_ptr<Connection> conn, bool broken) {
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      // A connection still inside a transaction is closed, not reused, since the next user would
      // otherwise join that transaction.
      if (closed || broken || !conn->in_autocommit() || now - conn->created_at() >= options.max_lifetime) {
        to_close = std::move(conn);
        --size;
        pass_permit_locked();
      } else if (!waiters.empty()) {
        auto w = waiters.front();
        waiters.pop_front();
        // Given directly to the longest waiter without passing through the idle queue, where a
        // later caller could take it first.
        w->conn = std::move(conn);
        w->cv.notify_one();
      } else {
        conn->mark_idle();
        idle.push_back(std::move(conn));
      }
    }
    // Closed outside the lock.
  }

  // The caller must already have counted the slot in size and must not hold the mutex. On failure
  // the slot is given back and offered to the next waiter, who would otherwise wait for its
  // timeout.
  DbResult<std::unique_ptr<Connection>> open_new() {
    auto c = Connection::open(options.path, options.connection);
    if (!c) {
      std::lock_guard lock(mutex);
      --size;
      pass_permit_locked();
    }
    return c;
  }

  // Hands out a connection that a caller has just received; checks it first when asked to.
  DbResult<std::unique_ptr<Connection>> checked(std::unique_ptr<Connection> c) {
    if (!options.test_before_acquire || c->in_autocommit()) return c;
    // The old connection's slot stays counted and is taken over by the new one, so size is left
    // alone here.
    c.reset();  // a connection left inside a transaction is not handed out: replace it
    return open_new();
  }
};

PooledConnection::PooledConnection(std::unique_ptr<Connection> conn, std::shared_ptr<PoolShared> pool)
    : conn_(std::move(conn)), pool_(std::move(pool)) {}

PooledConnection::~PooledConnection() { give_back(); }

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : conn_(std::move(o.conn_)), pool_(std::move(o.pool_)), broken_(o.broken_) {}

// The connection held so far goes back to the pool before the new one is taken over.
PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    conn_ = std::move(o.conn_);
    pool_ = std::move(o.pool_);
    broken_ = o.broken_;
  }
  return *this;
}

// Leaves the object empty, so a second call, or one on a moved-from object, does nothing.
void PooledConnection::give_back() {
  if (conn_ && pool_) pool_->release(std::move(conn_), broken_);
  conn_.reset();
  pool_.reset();
  broken_ = false;
}

// Opens the first connection right away, so a bad path or a file that is not a database fails here
// and not at the first query.
DbResult<std::shared_ptr<DbPool>> DbPool::open(DbPoolOptions options) {
  auto shared = std::make_shared<PoolShared>(std::move(options));
  std::unique_ptr<Connection> first = TRY(Connection::open(shared->options.path, shared->options.connection));
  first->mark_idle();
  shared->idle.push_back(std::move(first));
  shared->size = 1;
  return std::shared_ptr<DbPool>(new DbPool(std::move(shared)));
}

DbPool::~DbPool() { close(); }

// Idle connections are closed now; borrowed ones stay usable and are closed when they come back.
void DbPool::close() {
  // Declared before the lock, so it is destroyed after it and the connections are closed with the
  // mutex free.
  std::deque<std::unique_ptr<Connection>> to_close;
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  // Borrowed connections stay counted: with 5 open and 3 idle, size becomes 2 and falls to 0 as
  // they return.
  shared_->size -= shared_->idle.size();
  to_close.swap(shared_->idle);
  // Each waiter has its own condition variable, so all must be woken one by one. They then see the
  // closed flag and leave the queue themselves.
  for (auto& w : shared_->waiters) w->cv.notify_one();
}

// Tries an idle connection, then a free slot, then queues until one is granted, the token fires or
// the timeout passes. The timeout covers only the wait in the queue, not the opening of a
// connection.
DbResult<PooledConnection> DbPool::acquire(std::stop_token token) {
  auto& s = *shared_;
  const auto deadline = std::chrono::steady_clock::now() + s.options.acquire_timeout;
  std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is released
  std::unique_lock lock(s.mutex);
  if (s.closed) return unexpected(DbError{DbError::Kind::PoolClosed, 0, "attempted to acquire a connection on a closed pool"});
  if (token.stop_requested()) return unexpected(cancelled_error());

  std::unique_ptr<Connection> got;
  bool permit = false;
  // Newcomers queue behind existing waiters and do not overtake them, even if a connection looks
  // free.
  if (s.waiters.empty()) {
    const auto now = std::chrono::steady_clock::now();
    while (!s.idle.empty() && !got) {
      // The most recently returned connection is taken first, so surplus ones age at the front and
      // can expire.
      auto c = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.expired(*c, now)) {
        stale.push_back(std::move(c));
        --s.size;
      } else {
        got = std::move(c);
      }
    }
    // Idle connections past their time are closed, oldest first.
    while (!s.idle.empty() && s.expired(*s.idle.front(), now)) {
      stale.push_back(std::move(s.idle.front()));
      s.idle.pop_front();
      --s.size;
    }
    if (!got && s.size < s.options.max_connections) {
      // The slot is reserved under the lock, so that several callers opening at once cannot exceed
      // the maximum.
      ++s.size;
      permit = true;
    }
  }
  if (!got && !permit) {
    auto w = std::make_shared<PoolShared::Waiter>();
    s.waiters.push_back(w);
    // The result is the condition itself, so a grant that arrives together with the timeout or a
    // stop is still accepted and its slot is not lost.
    const bool ready = w->cv.wait_until(lock, token, deadline, [&] { return w->conn || w->permit || s.closed; });
    // Also covers waking up only because the pool was closed, where the condition holds but
    // nothing was granted.
    if (!ready || (!w->conn && !w->permit)) {
      std::erase(s.waiters, w);
      if (s.closed) return unexpected(DbError{DbError::Kind::PoolClosed, 0, "attempted to acquire a connection on a closed pool"});
      if (token.stop_requested()) return unexpected(cancelled_error());
      return unexpected(DbError{DbError::Kind::PoolTimedOut, 0, "pool timed out while waiting for an open connection"});
    }
    got = std::move(w->conn);
    permit = w->permit;
  }
  // Must come before the next step: open_new locks the same non-recursive mutex on failure, and
  // opening a file would hold up every other user.
  lock.unlock();

  std::unique_ptr<Connection> conn = TRY(got ? s.checked(std::move(got)) : s.open_new());
  return PooledConnection(std::move(conn), shared_);
}

DbResult<Transaction> DbPool::begin(std::stop_token token) {
  return Transaction::begin(TRY(acquire(std::move(token))));
}

// Borrows a connection for this one statement. Successive calls may land on different connections,
// so a transaction cannot be built from them; use begin for that.
DbResult<std::uint64_t> DbPool::execute(std::string_view sql, SqlParams params) {
  PooledConnection conn = TRY(acquire());
  return conn.get().execute(sql, params);
}

std::size_t DbPool::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->size;
}

std::size_t DbPool::idle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

std::size_t DbPool::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiters.size();
}

// ---------------------------------------------------------------------------------------------------------
// Transactions

namespace {
// Transaction control runs even while a cancel watch has fired: a cancelled caller still needs its rollback.
DbStatus run_control(Connection& conn, std::string_view sql) {
  // Without the empty token, for_each_row would refuse the statement as soon as the caller's token
  // had fired.
  CancelWatch unwatched(conn, std::stop_token{});
  TRY(conn.execute(sql));
  return {};
}
}  // namespace

// A plain BEGIN is deferred: SQLite takes its locks at the first read or write, so a busy error
// can still appear later. If BEGIN fails, the connection goes back to the pool.
DbResult<Transaction> Transaction::begin(PooledConnection conn) {
  TRY(conn->execute("BEGIN"));
  return Transaction(std::move(conn));
}

Transaction::~Transaction() { drop_rollback(); }

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    // The transaction being replaced is rolled back while its connection is still held; after the
    // assignment below it would be out of reach.
    drop_rollback();
    conn_ = std::move(o.conn_);
    active_ = o.active_;
    // Keeps the moved-from object from trying to roll back what it no longer holds.
    o.active_ = false;
  }
  return *this;
}

DbStatus Transaction::commit() {
  if (!active_) return unexpected(DbError{DbError::Kind::Database, SQLITE_MISUSE, "the transaction is not active"});
  auto st = run_control(conn_.get(), "COMMIT");
  // A failed commit, for example on a busy database, leaves the transaction active, so it can be
  // tried again or is rolled back on destruction.
  if (st) active_ = false;
  return st;
}

DbStatus Transaction::rollback() {
  if (!active_) return unexpected(DbError{DbError::Kind::Database, SQLITE_MISUSE, "the transaction is not active"});
  // Cleared before the attempt, so the destructor does not repeat a rollback that has failed.
  active_ = false;
  auto st = run_control(conn_.get(), "ROLLBACK");
  // If the state after the rollback is in doubt, the connection is marked so that the pool closes
  // it and opens another when needed.
  if (!st || !conn_->in_autocommit()) conn_.mark_broken();
  return st;
}

// Gives up the connection for further use. Work not yet committed is rolled back first, so commit
// must come before this call.
PooledConnection Transaction::release() && {
  drop_rollback();
  active_ = false;
  return std::move(conn_);
}

// Does nothing after a commit, a rollback or a move. A failure has nobody to report to, but
// rollback has by then marked the connection as broken.
void Transaction::drop_rollback() {
  if (!active_ || !conn_) return;
  (void)rollback();
}

}  // namespace tervia
