#include "repositories/history.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "utils/try.hpp"

namespace tervia::repo::history {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, provider, model) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// Texts are shown no longer than a streamed answer may be (1,000,000 characters): rows stored before that
// bound existed come shortened, with "…", instead of filling the page's memory.
constexpr std::string_view kPage =
    "SELECT id, "
    "CASE WHEN length(source_text) > 1000000 THEN substr(source_text, 1, 1000000) || '…' ELSE source_text END "
    "AS source_text, "
    "CASE WHEN length(translated_text) > 1000000 THEN substr(translated_text, 1, 1000000) || '…' "
    "ELSE translated_text END AS translated_text, source_lang, target_lang, provider, model, "
    "strftime('%Y-%m-%dT%H:%M:%SZ', created_at) AS created_at FROM translation_history ORDER BY "
    "datetime(created_at) DESC, id DESC LIMIT ? OFFSET ?";
constexpr std::string_view kStats =
    "SELECT COUNT(*) AS count, COALESCE(SUM(LENGTH(source_text) + LENGTH(translated_text)), 0) AS size FROM "
    "translation_history";
constexpr std::string_view kPageIndex =
    "CREATE INDEX IF NOT EXISTS idx_translation_history_page ON translation_history(datetime(created_at))";
constexpr std::string_view kDelete = "DELETE FROM translation_history WHERE id = ?";
constexpr std::string_view kTotals =
    "SELECT row_count AS count, text_size AS size FROM translation_history_totals WHERE id = 1";
constexpr std::string_view kTotalsSchema = R"(
CREATE TABLE IF NOT EXISTS translation_history_totals (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    row_count INTEGER NOT NULL,
    text_size INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS translation_history_totals_insert AFTER INSERT ON translation_history BEGIN
    UPDATE translation_history_totals SET row_count = row_count + 1,
        text_size = text_size + LENGTH(NEW.source_text) + LENGTH(NEW.translated_text) WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS translation_history_totals_delete AFTER DELETE ON translation_history BEGIN
    UPDATE translation_history_totals SET row_count = row_count - 1,
        text_size = text_size - LENGTH(OLD.source_text) - LENGTH(OLD.translated_text) WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS translation_history_totals_update
AFTER UPDATE OF source_text, translated_text ON translation_history BEGIN
    UPDATE translation_history_totals SET text_size = text_size
        - LENGTH(OLD.source_text) - LENGTH(OLD.translated_text)
        + LENGTH(NEW.source_text) + LENGTH(NEW.translated_text) WHERE id = 1;
END;
)";
constexpr std::string_view kHasTotals = "SELECT COUNT(*) AS n FROM translation_history_totals WHERE id = 1";
constexpr std::string_view kSeedTotals =
    "INSERT INTO translation_history_totals (id, row_count, text_size) SELECT 1, COUNT(*), "
    "COALESCE(SUM(LENGTH(source_text) + LENGTH(translated_text)), 0) FROM translation_history";
constexpr std::string_view kLastId = "SELECT COALESCE(MAX(id), 0) AS id FROM translation_history";
constexpr std::string_view kClearBatch =
    "DELETE FROM translation_history WHERE id IN (SELECT id FROM translation_history WHERE id <= ? ORDER BY id "
    "LIMIT ?)";
constexpr std::string_view kCheckpoint = "PRAGMA wal_checkpoint(PASSIVE)";

// A batch is kept between these durations by doubling or halving its row count.
constexpr auto kBatchFast = std::chrono::milliseconds(25);
constexpr auto kBatchSlow = std::chrono::milliseconds(100);
constexpr std::int64_t kMaxBatchRows = 4096;
constexpr int kBusyRetries = 5;

DbResult<HistoryEntry> read_entry(const Row& row) {
  HistoryEntry e;
  e.id = TRY(row.i64("id"));
  for (auto [column, field] : {std::pair{"source_text", &e.source_text}, {"translated_text", &e.translated_text},
                               {"source_lang", &e.source_lang}, {"target_lang", &e.target_lang},
                               {"created_at", &e.created_at}}) {
    *field = TRY(row.text(column));
  }
  e.provider = TRY(row.optional_text("provider"));
  e.model = TRY(row.optional_text("model"));
  return e;
}

ojson optional_json(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

}  // namespace

ojson HistoryEntry::to_json() const {
  ojson j = ojson::object();
  j["id"] = id;
  j["source_text"] = source_text;
  j["translated_text"] = translated_text;
  j["source_lang"] = source_lang;
  j["target_lang"] = target_lang;
  j["provider"] = optional_json(provider);
  j["model"] = optional_json(model);
  j["created_at"] = created_at;
  return j;
}

ojson HistoryStats::to_json() const {
  ojson j = ojson::object();
  j["count"] = count;
  j["size"] = size;
  return j;
}

DbStatus insert(Connection& conn, std::string_view source_text, std::string_view translated_text,
                std::string_view source_lang, std::string_view target_lang, std::string_view provider,
                std::string_view model, std::stop_token cancel) {
  CancelWatch watch(conn, std::move(cancel));
  TRY(conn.execute(kInsert, {source_text, translated_text, source_lang, target_lang, provider, model}));
  return {};
}

DbResult<std::vector<HistoryEntry>> page(DbPool& pool, std::int64_t limit, std::int64_t offset) {
  return pool.fetch_all<HistoryEntry>(kPage, {limit, offset}, read_entry);
}

std::string_view page_statement() { return kPage; }

DbResult<HistoryStats> stats(DbPool& pool) {
  const auto decode = [](const Row& r) -> DbResult<HistoryStats> {
    const std::int64_t count = TRY(r.i64("count"));
    const std::int64_t size = TRY(r.i64("size"));
    return HistoryStats{count, size};
  };
  // Without the totals (their set-up failed at start) the rows are summed: correct, only slow.
  if (auto totals = pool.fetch_optional<HistoryStats>(kTotals, {}, decode); totals && *totals) return **totals;
  auto row = TRY(pool.fetch_optional<HistoryStats>(kStats, {}, decode));
  return row.value_or(HistoryStats{});
}

DbStatus ensure_totals(DbPool& pool) {
  auto tx = TRY(pool.begin());
  TRY(tx.conn().execute_script(kTotalsSchema));
  const auto present = TRY(tx.conn().fetch_optional<std::int64_t>(kHasTotals, {}, [](const Row& r) {
    return r.i64("n");
  }));
  if (present.value_or(0) == 0) TRY(tx.conn().execute(kSeedTotals));
  TRY(tx.commit());
  return {};
}

DbStatus ensure_page_index(DbPool& pool) {
  TRY(pool.execute(kPageIndex));
  return {};
}

DbResult<std::uint64_t> delete_entry(DbPool& pool, std::int64_t id) { return pool.execute(kDelete, {id}); }

DbResult<std::uint64_t> clear_all(DbPool& pool, std::stop_token stop, const ClearOptions& options) {
  PooledConnection pooled = TRY(pool.acquire(stop));
  Connection& conn = pooled.get();
  CancelWatch watch(conn, stop);
  // Only the rows of before the start: a translation recorded during the clear stays.
  const std::int64_t last = TRY(conn.fetch_optional<std::int64_t>(kLastId, {}, [](const Row& r) {
    return r.i64("id");
  })).value_or(0);

  std::uint64_t deleted = 0;
  std::int64_t rows = std::clamp<std::int64_t>(options.first_batch_rows, 1, kMaxBatchRows);
  while (true) {
    if (stop.stop_requested())
      return unexpected(DbError{DbError::Kind::Cancelled, 0, "the database operation was cancelled"});
    const auto started = std::chrono::steady_clock::now();
    // One statement in autocommit: the batch is its own transaction, deleted whole or not at all. A batch
    // that waited out the busy timeout behind other writers is tried again: the clear gives way to them.
    auto result = conn.execute(kClearBatch, {last, rows});
    for (int retry = 0; !result && result.error().is_busy() && retry < kBusyRetries; ++retry) {
      if (stop.stop_requested()) break;
      result = conn.execute(kClearBatch, {last, rows});
    }
    const std::uint64_t batch = TRY(std::move(result));
    if (batch == 0) break;
    deleted += batch;
    // The deleted pages leave the log for the file, so that the next batches reuse the log's space.
    TRY(conn.execute(kCheckpoint));
    const auto took = std::chrono::steady_clock::now() - started;
    if (options.after_batch) options.after_batch(deleted);
    if (took < kBatchFast && batch == static_cast<std::uint64_t>(rows)) rows = std::min(rows * 2, kMaxBatchRows);
    if (took > kBatchSlow) rows = std::max<std::int64_t>(rows / 2, 1);
    // A writer waiting in its busy timeout polls at intervals of up to 100 ms: a pause as long as the batch
    // (at most that interval) gives it the lock instead of letting the next batch take it straight away.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(took, kBatchSlow));
  }
  return deleted;
}

}  // namespace tervia::repo::history
