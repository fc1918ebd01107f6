#include "repositories/settings.hpp"

namespace tervia::repo::settings {

namespace {

constexpr std::string_view kGetValue = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kSaveValue =
    "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)";

constexpr std::string_view kListProviders =
    "SELECT provider_name, enabled, model, base_url FROM provider_configs ORDER BY provider_name";
constexpr std::string_view kGetProvider =
    "SELECT provider_name, enabled, model, base_url FROM provider_configs WHERE provider_name = ?";
constexpr std::string_view kActiveProvider =
    "SELECT provider_name, enabled, model, base_url FROM provider_configs WHERE enabled = 1 ORDER BY "
    "datetime(updated_at) DESC, provider_name ASC LIMIT 1";
constexpr std::string_view kDisableOtherProviders =
    "UPDATE provider_configs SET enabled = 0, updated_at = CURRENT_TIMESTAMP WHERE provider_name <> ? AND "
    "enabled = 1";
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

DbResult<ProviderRecord> read_provider(const Row& row) {
  ProviderRecord r;
  auto name = row.text("provider_name");
  if (!name) return unexpected(std::move(name).error());
  auto enabled = row.i32("enabled");
  if (!enabled) return unexpected(std::move(enabled).error());
  auto model = row.text("model");
  if (!model) return unexpected(std::move(model).error());
  auto base_url = row.optional_text("base_url");
  if (!base_url) return unexpected(std::move(base_url).error());
  return ProviderRecord{std::move(*name), *enabled, std::move(*model), std::move(*base_url)};
}

DbResult<SpeechProviderRecord> read_speech_provider(const Row& row) {
  auto base = read_provider(row);
  if (!base) return unexpected(std::move(base).error());
  auto voice = row.text("voice");
  if (!voice) return unexpected(std::move(voice).error());
  auto format = row.text("audio_format");
  if (!format) return unexpected(std::move(format).error());
  return SpeechProviderRecord{std::move(base->provider_name), base->enabled, std::move(base->model),
                              std::move(base->base_url), std::move(*voice), std::move(*format)};
}

DbStatus finish(DbResult<std::uint64_t> r) {
  if (!r) return unexpected(std::move(r).error());
  return {};
}

}  // namespace

DbResult<std::optional<std::string>> get_value(Connection& conn, std::string_view key) {
  return conn.fetch_optional<std::string>(kGetValue, {key}, read_value);
}

DbResult<std::optional<std::string>> get_value(DbPool& pool, std::string_view key) {
  return pool.fetch_optional<std::string>(kGetValue, {key}, read_value);
}

DbStatus save_values(DbPool& pool, const std::vector<std::pair<std::string, std::string>>& values) {
  auto tx = pool.begin();
  if (!tx) return unexpected(std::move(tx).error());
  for (const auto& [key, value] : values)
    if (auto r = tx->conn().execute(kSaveValue, {key, value}); !r) return unexpected(std::move(r).error());
  return tx->commit();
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
  auto tx = pool.begin();
  if (!tx) return unexpected(std::move(tx).error());
  if (record.enabled != 0)
    if (auto r = tx->conn().execute(kDisableOtherProviders, {record.provider_name}); !r)
      return unexpected(std::move(r).error());
  if (auto r = tx->conn().execute(kWriteProvider, {record.provider_name, static_cast<std::int64_t>(record.enabled),
                                                   record.model, record.base_url});
      !r)
    return unexpected(std::move(r).error());
  return tx->commit();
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
  auto tx = pool.begin();
  if (!tx) return unexpected(std::move(tx).error());
  if (record.enabled != 0)
    if (auto r = tx->conn().execute(kDisableOtherSpeech, {record.provider_name}); !r)
      return unexpected(std::move(r).error());
  if (auto r = tx->conn().execute(kWriteSpeech, {record.provider_name, static_cast<std::int64_t>(record.enabled),
                                                 record.model, record.base_url, record.voice, record.audio_format});
      !r)
    return unexpected(std::move(r).error());
  return tx->commit();
}

}  // namespace tervia::repo::settings
