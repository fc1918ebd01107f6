/*
 * Runs fixed SQL statements with bound values and turns result rows into records through small
 * decoder functions. Plain reads pass their statement and decoder to the pool, or to a connection
 * the caller holds; both forms share the same statement, so they pick rows alike. Saves open a
 * transaction, run their statements on its connection and commit last, so an error on the way
 * returns before the commit. Translation and speech providers follow the same pattern on separate
 * tables, so enabling one kind leaves the other kind's rows alone.
 */
#include "repositories/settings.hpp"

#include "utils/try.hpp"

namespace tervia::repo::settings {

namespace {

constexpr std::string_view kGetValue = "SELECT value FROM settings WHERE key = ?";
// REPLACE removes a row that conflicts on a unique key and inserts a new one, so a column not
// named here would fall back to its default instead of keeping its value.
constexpr std::string_view kSaveValue =
    "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)";

constexpr std::string_view kListProviders =
    "SELECT provider_name, enabled, model, base_url FROM provider_configs ORDER BY provider_name";
constexpr std::string_view kGetProvider =
    "SELECT provider_name, enabled, model, base_url FROM provider_configs WHERE provider_name = ?";
// CURRENT_TIMESTAMP counts whole seconds, so two enabled rows can tie; the name then makes the
// choice repeatable. With "a" and "b" enabled in the same second, "a" is returned.
constexpr std::string_view kActiveProvider =
    "SELECT provider_name, enabled, model, base_url FROM provider_configs WHERE enabled = 1 ORDER BY "
    "datetime(updated_at) DESC, provider_name ASC LIMIT 1";
// The test for enabled = 1 leaves rows that are already disabled alone, so their updated_at keeps
// its old time.
constexpr std::string_view kDisableOtherProviders =
    "UPDATE provider_configs SET enabled = 0, updated_at = CURRENT_TIMESTAMP WHERE provider_name <> ? AND "
    "enabled = 1";
// The conflict branch does not set api_key: a new row gets the empty text, while an existing row
// keeps what its column holds. excluded names the values that the insert would have stored.
constexpr std::string_view kWriteProvider =
    "INSERT INTO provider_configs (provider_name, enabled, api_key, model, base_url, updated_at) VALUES (?, ?, "
    "'', ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(provider_name) DO UPDATE SET enabled = excluded.enabled, model = "
    "excluded.model, base_url = excluded.base_url, updated_at = CURRENT_TIMESTAMP";
constexpr std::string_view kDeleteProvider = "DELETE FROM provider_configs WHERE provider_name = ?";

constexpr std::string_view kListSpeech =
    "SELECT provider_name, enabled, model, base_url, voice, audio_format FROM speech_provider_configs ORDER BY "
    "provider_name";
constexpr std::string_view kGetSpeech =
    "SELECT provider_name, enabled, model, base_url, voice, audio_format FROM speech_provider_configs WHERE "
    "provider_name = ?";
constexpr std::string_view kActiveSpeech =
    "SELECT provider_name, enabled, model, base_url, voice, audio_format FROM speech_provider_configs WHERE "
    "enabled = 1 ORDER BY datetime(updated_at) DESC, provider_name ASC LIMIT 1";
constexpr std::string_view kDisableOtherSpeech =
    "UPDATE speech_provider_configs SET enabled = 0, updated_at = CURRENT_TIMESTAMP WHERE provider_name <> ? AND "
    "enabled = 1";
constexpr std::string_view kWriteSpeech =
    "INSERT INTO speech_provider_configs (provider_name, enabled, api_key, model, base_url, voice, audio_format, "
    "updated_at) VALUES (?, ?, '', ?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(provider_name) DO UPDATE SET "
    "enabled = excluded.enabled, model = excluded.model, base_url = excluded.base_url, voice = excluded.voice, "
    "audio_format = excluded.audio_format, updated_at = CURRENT_TIMESTAMP";

DbResult<std::string> read_value(const Row& row) { return row.text("value"); }

// The columns are found by name, so every statement decoded here must select these four under
// these names. The first column that fails to read ends the decoding with its error, and no
// partial record comes out.
DbResult<ProviderRecord> read_provider(const Row& row) {
  ProviderRecord r;
  auto name = TRY(row.text("provider_name"));
  const std::int32_t enabled = TRY(row.i32("enabled"));
  auto model = TRY(row.text("model"));
  auto base_url = TRY(row.optional_text("base_url"));
  return ProviderRecord{std::move(name), enabled, std::move(model), std::move(base_url)};
}

// Reads the shared columns through read_provider and adds the two of its own; renaming a shared
// column therefore affects both tables' statements.
DbResult<SpeechProviderRecord> read_speech_provider(const Row& row) {
  auto base = TRY(read_provider(row));
  auto voice = TRY(row.text("voice"));
  auto format = TRY(row.text("audio_format"));
  return SpeechProviderRecord{std::move(base.provider_name), base.enabled, std::move(base.model),
                              std::move(base.base_url), std::move(voice), std::move(format)};
}

// Drops the row count and keeps only success or error, so deleting a name that has no row counts
// as success.
DbStatus finish(DbResult<std::uint64_t> r) {
  TRY(std::move(r));
  return {};
}

}  // namespace

// Reading on the caller's connection also sees what its open transaction has written but not yet
// committed.
DbResult<std::optional<std::string>> get_value(Connection& conn, std::string_view key) {
  return conn.fetch_optional<std::string>(kGetValue, {key}, read_value);
}

DbResult<std::optional<std::string>> get_value(DbPool& pool, std::string_view key) {
  return pool.fetch_optional<std::string>(kGetValue, {key}, read_value);
}

// A key given twice ends with its later value, since the pairs are written one after another. An
// empty list just commits a transaction without writes.
DbStatus save_values(DbPool& pool, const std::vector<std::pair<std::string, std::string>>& values) {
  auto tx = TRY(pool.begin());
  for (const auto& [key, value] : values) TRY(tx.conn().execute(kSaveValue, {key, value}));
  return tx.commit();
}

DbResult<std::vector<ProviderRecord>> list_providers(DbPool& pool) {
  return pool.fetch_all<ProviderRecord>(kListProviders, {}, read_provider);
}

DbResult<std::optional<ProviderRecord>> get_provider(DbPool& pool, std::string_view id) {
  return pool.fetch_optional<ProviderRecord>(kGetProvider, {id}, read_provider);
}

DbResult<std::optional<ProviderRecord>> get_active_provider(Connection& conn) {
  return conn.fetch_optional<ProviderRecord>(kActiveProvider, {}, read_provider);
}

DbResult<std::optional<ProviderRecord>> get_active_provider(DbPool& pool) {
  return pool.fetch_optional<ProviderRecord>(kActiveProvider, {}, read_provider);
}

DbStatus save_provider(DbPool& pool, const ProviderRecord& record) {
  auto tx = TRY(pool.begin());
  // Pass 1 for an enabled record: any nonzero number disables the others here, but the active
  // reads match only 1. With "a" enabled, saving "b" with 1 sets "a" to 0 and then writes "b";
  // saving "b" with 0 leaves "a" active.
  if (record.enabled != 0) TRY(tx.conn().execute(kDisableOtherProviders, {record.provider_name}));
  TRY(tx.conn().execute(kWriteProvider, {record.provider_name, static_cast<std::int64_t>(record.enabled),
                                         record.model, record.base_url}));
  return tx.commit();
}

DbStatus delete_provider(DbPool& pool, std::string_view id) { return finish(pool.execute(kDeleteProvider, {id})); }

DbResult<std::vector<SpeechProviderRecord>> list_speech_providers(DbPool& pool) {
  return pool.fetch_all<SpeechProviderRecord>(kListSpeech, {}, read_speech_provider);
}

DbResult<std::optional<SpeechProviderRecord>> get_speech_provider(DbPool& pool, std::string_view id) {
  return pool.fetch_optional<SpeechProviderRecord>(kGetSpeech, {id}, read_speech_provider);
}

DbResult<std::optional<SpeechProviderRecord>> get_active_speech_provider(Connection& conn) {
  return conn.fetch_optional<SpeechProviderRecord>(kActiveSpeech, {}, read_speech_provider);
}

DbResult<std::optional<SpeechProviderRecord>> get_active_speech_provider(DbPool& pool) {
  return pool.fetch_optional<SpeechProviderRecord>(kActiveSpeech, {}, read_speech_provider);
}

DbStatus save_speech_provider(DbPool& pool, const SpeechProviderRecord& record) {
  auto tx = TRY(pool.begin());
  // The same order as in save_provider, within the speech table: the other rows are disabled
  // first, and the commit makes both changes visible together.
  if (record.enabled != 0) TRY(tx.conn().execute(kDisableOtherSpeech, {record.provider_name}));
  TRY(tx.conn().execute(kWriteSpeech, {record.provider_name, static_cast<std::int64_t>(record.enabled),
                                       record.model, record.base_url, record.voice, record.audio_format}));
  return tx.commit();
}

}  // namespace tervia::repo::settings
