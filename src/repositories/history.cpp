#include "repositories/history.hpp"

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
  auto id = row.i64("id");
  if (!id) return unexpected(std::move(id).error());
  e.id = *id;
  for (auto [column, field] : {std::pair{"source_text", &e.source_text}, {"translated_text", &e.translated_text},
                               {"source_lang", &e.source_lang}, {"target_lang", &e.target_lang},
                               {"created_at", &e.created_at}}) {
    auto v = row.text(column);
    if (!v) return unexpected(std::move(v).error());
    *field = std::move(*v);
  }
  auto provider = row.optional_text("provider");
  if (!provider) return unexpected(std::move(provider).error());
  e.provider = std::move(*provider);
  auto model = row.optional_text("model");
  if (!model) return unexpected(std::move(model).error());
  e.model = std::move(*model);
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
  auto r = conn.execute(kInsert, {source_text, translated_text, source_lang, target_lang, provider, model});
  if (!r) return unexpected(std::move(r).error());
  return {};
}

DbResult<std::vector<HistoryEntry>> page(DbPool& pool, std::int64_t limit, std::int64_t offset) {
  return pool.fetch_all<HistoryEntry>(kPage, {limit, offset}, read_entry);
}

std::string_view page_statement() { return kPage; }

DbResult<HistoryStats> stats(DbPool& pool) {
  auto row = pool.fetch_optional<HistoryStats>(kStats, {}, [](const Row& r) -> DbResult<HistoryStats> {
    auto count = r.i64("count");
    if (!count) return unexpected(std::move(count).error());
    auto size = r.i64("size");
    if (!size) return unexpected(std::move(size).error());
    return HistoryStats{*count, *size};
  });
  if (!row) return unexpected(std::move(row).error());
  return row->value_or(HistoryStats{});
}

DbStatus ensure_page_index(DbPool& pool) {
  auto r = pool.execute(kPageIndex);
  if (!r) return unexpected(std::move(r).error());
  return {};
}

DbResult<std::uint64_t> delete_entry(DbPool& pool, std::int64_t id) { return pool.execute(kDelete, {id}); }

DbResult<std::uint64_t> clear_all(DbPool& pool) { return pool.execute(kClear); }

}  // namespace tervia::repo::history
