#pragma once
// The one place with SQL for `translation_history`, and the two records that leave it. Stateless; logs
// nothing; returns the access layer's error unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "services/storage/database.hpp"
#include "utils/json.hpp"

namespace tervia::repo::history {

struct HistoryEntry {
  std::int64_t id = 0;
  std::string source_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string created_at;  // UTC, "%Y-%m-%dT%H:%M:%SZ"

  // {"id","source_text","translated_text","source_lang","target_lang","provider","model","created_at"}.
  ojson to_json() const;
  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryStats {
  std::int64_t count = 0;
  std::int64_t size = 0;  // characters of source and translation over all rows

  // {"count","size"}.
  ojson to_json() const;
  bool operator==(const HistoryStats&) const = default;
};

// The page's order as an index (`datetime(created_at)`, then the row id that every index carries), so that
// a page reads its rows in order instead of sorting the whole table. It lives outside the migration record:
// a program that knows only the baseline keeps opening, migrating and writing the file, since it never
// writes `created_at` itself. Creating it fails when a row holds the text 'now' (an index may not hold a
// changing value); the page is then correct, only slower. Idempotent.
DbStatus ensure_page_index(DbPool& pool);

// The running count and size of the history: a one-row table that triggers keep in step with every insert,
// update and delete, in the writer's own transaction, so that the statistics never read the texts. Like the
// page index it lives outside the migration record, and its triggers also count the writes of a program
// that knows only the baseline. The first call on a file sums the existing rows once. Idempotent.
DbStatus ensure_totals(DbPool& pool);

// One row, on the connection of the caller's transaction; only its commit makes the row visible. A fired
// `cancel` interrupts the statement (it then fails with a Cancelled error).
DbStatus insert(Connection& conn, std::string_view source_text, std::string_view translated_text,
                std::string_view source_lang, std::string_view target_lang, std::string_view provider,
                std::string_view model, std::stop_token cancel = {});

// Newest first; rows of the same second by descending id. Limit and offset are bound unchanged.
DbResult<std::vector<HistoryEntry>> page(DbPool& pool, std::int64_t limit, std::int64_t offset);
// From the running totals (`ensure_totals`); from the rows themselves when the totals are missing.
DbResult<HistoryStats> stats(DbPool& pool);
// The statement that `page` runs (parameters: limit, offset), for query-plan checks.
std::string_view page_statement();
// The number of rows deleted (0 or 1).
DbResult<std::uint64_t> delete_entry(DbPool& pool, std::int64_t id);

struct ClearOptions {
  // Rows in the first batch; later batches grow or shrink so that each stays a short transaction.
  std::int64_t first_batch_rows = 64;
  // Called after each committed batch with the rows deleted so far (tests interleave writers here).
  std::function<void(std::uint64_t)> after_batch;
};

// Deletes the rows that exist when it starts, in batches of whole rows, each its own short transaction
// followed by a passive checkpoint of the write-ahead log, so that other writers interleave and the log
// stays small. Rows written meanwhile are kept. The number of rows deleted; a fired `stop` ends it between
// or during a batch with a Cancelled error, the batches before it deleted and the current one kept whole.
DbResult<std::uint64_t> clear_all(DbPool& pool, std::stop_token stop = {}, const ClearOptions& options = {});

}  // namespace tervia::repo::history
