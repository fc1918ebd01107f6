#include "repositories/history.hpp"

#include "utils/try.hpp"

namespace tervia::repo::history {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, provider, model) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kPage =
    "SELECT id, source_text, translated_text, source_lang, target_lang, provider, model, "
    "strftime('%Y-%m-%dT%H:%M:%SZ', created_at) AS created_at FROM translation_history ORDER BY "
    "datetime(created_at) DESC, id DESC LIMIT ? OFFSET ?";
constexpr std::string_view kStats =
    "SELECT COUNT(*) AS count, COALESCE(SUM(LENGTH(source_text) + LENGTH(translated_text)), 0) AS size FROM "
    "translation_history";
constexpr std::string_view kPageIndex =
    "CREATE INDEX IF NOT EXISTS idx_translation_history_page ON translation_history(datetime(created_at))";
constexpr std::string_view kDelete = "DELETE FROM translation_history WHERE id = ?";
constexpr std::string_view kClear = "DELETE FROM translation_history";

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
  auto row = TRY(pool.fetch_optional<HistoryStats>(kStats, {}, [](const Row& r) -> DbResult<HistoryStats> {
    const std::int64_t count = TRY(r.i64("count"));
    const std::int64_t size = TRY(r.i64("size"));
    return HistoryStats{count, size};
  }));
  return row.value_or(HistoryStats{});
}

DbStatus ensure_page_index(DbPool& pool) {
  TRY(pool.execute(kPageIndex));
  return {};
}

DbResult<std::uint64_t> delete_entry(DbPool& pool, std::int64_t id) { return pool.execute(kDelete, {id}); }

DbResult<std::uint64_t> clear_all(DbPool& pool) { return pool.execute(kClear); }

}  // namespace tervia::repo::history
