/*
 * Brings the application database to a usable state at start-up and hands back its open pool.
 * `initialize_db` works in a fixed order: it gets the data folder, creates it if needed, opens the
 * pool, runs the migrations, prepares the history index and totals, then seeds the provider
 * presets. Seeding writes to tables that no statement here creates, so it has to follow the
 * migrations. A failure in the folder, open, migration or seeding step is logged and returned as
 * text, while a failure in either history step is only logged.
 */
#include "services/storage/database_init.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/providers.hpp"
#include "repositories/history.hpp"
#include "services/logger.hpp"
#include "services/storage/migrations/migrator.hpp"
#include "shell/shell.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

void info(std::string_view message) { LOGGER().log("INFO", message); }
void error(std::string_view message) { LOGGER().log("ERROR", message); }

// Creates the folder and its missing parents, each with mode 0700: the history is personal.
Expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  // Works from the root down, one component at a time, because mkdir creates just the last
  // component of a path. For /a/b the prefixes are /, /a and /a/b. A folder that exists already is
  // accepted and keeps its mode; an empty path creates nothing and succeeds.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The whole folder is named (never just the failing component), in the same lossy UTF-8 form that
    // `redact_path` looks for, so that redaction always covers it.
    const int shown = err == EEXIST ? ENOTDIR : err;
    return unexpected("failed to create directory " + utf8_lossy(dir.native(), Utf8Replacement::EachByte) + ": " +
                      std::strerror(shown) + " (os error " + std::to_string(shown) + ")");
  }
  return {};
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be examined for lack of permission.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// OR IGNORE leaves an existing row as it is, so the enabled flag and the empty API key apply to a
// new row only.
constexpr std::string_view kSeedProvider =
    "INSERT OR IGNORE INTO provider_configs (provider_name, enabled, api_key, model, base_url)\n"
    "VALUES (?, ?, '', ?, ?)";
// Only blank values are filled, so a model or address the user has set survives the next start.
// base_url needs its own NULL test because TRIM(NULL) = '' is not true in SQL. The placeholders
// bind in the order model, base_url, provider_name, unlike the insert, which begins with the name.
constexpr std::string_view kFillProvider =
    "UPDATE provider_configs\n"
    "SET\n"
    "model = CASE WHEN TRIM(model) = '' THEN ? ELSE model END,\n"
    "base_url = CASE\n"
    "WHEN base_url IS NULL OR TRIM(base_url) = '' THEN ?\n"
    "ELSE base_url\n"
    "END\n"
    "WHERE provider_name = ?";
constexpr std::string_view kSeedSpeech =
    "INSERT OR IGNORE INTO speech_provider_configs (provider_name, enabled, api_key, model, base_url, voice, "
    "audio_format)\n"
    "VALUES (?, 0, '', ?, ?, ?, ?)";
constexpr std::string_view kFillSpeech =
    "UPDATE speech_provider_configs\n"
    "SET\n"
    "model = CASE WHEN TRIM(model) = '' THEN ? ELSE model END,\n"
    "base_url = CASE\n"
    "WHEN base_url IS NULL OR TRIM(base_url) = '' THEN ?\n"
    "ELSE base_url\n"
    "END,\n"
    "voice = CASE WHEN TRIM(voice) = '' THEN ? ELSE voice END,\n"
    "audio_format = CASE WHEN TRIM(audio_format) = '' THEN ? ELSE audio_format END\n"
    "WHERE provider_name = ?";

}  // namespace

std::string redact_path(std::string_view message, const std::filesystem::path& path, std::string_view replacement) {
  // The path has to become text in the same form that `create_private_dirs` puts into its message;
  // with another treatment of invalid bytes the search would miss it.
  const std::string text = utf8_lossy(path.native(), Utf8Replacement::EachByte);
  if (text.empty()) return std::string(message);
  return replace_all(message, text, replacement);
}

DbPoolOptions app_pool_options(std::filesystem::path path) {
  DbPoolOptions o;
  o.path = std::move(path);
  o.connection.create_if_missing = true;
  o.connection.busy_timeout = std::chrono::milliseconds(5000);
  o.connection.statement_cache_capacity = 100;
  // Apart from the path, this is the one setting that differs from the defaults of
  // `DbPoolOptions`. The others spell the defaults out, such as a lifetime of 30 minutes (1800 *
  // 1000 ms).
  o.connection.write_ahead_log = true;
  o.max_connections = 5;
  o.acquire_timeout = std::chrono::milliseconds(30000);
  o.max_lifetime = std::chrono::milliseconds(1800 * 1000);
  o.idle_timeout = std::chrono::milliseconds(600 * 1000);
  o.test_before_acquire = true;
  return o;
}

Expected<void, std::string> seed_presets(DbPool& pool) {
  info("[DB] 正在初始化服务商配置...");
  // Each statement runs on its own, with no transaction around the loop. A failure part-way leaves
  // the earlier presets in place, and the next start can run everything again, since neither
  // statement alters values already filled in.
  for (const ProviderPreset& p : PROVIDER_PRESETS) {
    const std::string id(p.id);
    auto inserted = pool.execute(kSeedProvider, {p.id, p.id == "zhipu", p.default_model, p.default_base_url});
    if (!inserted) {
      const std::string text = inserted.error().text();
      error("[DB] 插入服务商 " + id + " 配置失败: " + text);
      return unexpected(text);
    }
    auto filled = pool.execute(kFillProvider, {p.default_model, p.default_base_url, p.id});
    if (!filled) {
      const std::string text = filled.error().text();
      error("[DB] 补齐服务商 " + id + " 默认配置失败: " + text);
      return unexpected(text);
    }
    // The count comes from the insert, not from the fill: 1 for a new row, 0 when the row was
    // already there.
    info("[DB] 服务商 " + id + " 初始化完成, rows_affected: " + std::to_string(*inserted));
  }

  info("[DB] 正在初始化语音服务商配置...");
  const SpeechProviderPreset& s = SPEECH_PROVIDER_PRESET;
  const std::string id(s.id);
  auto inserted = pool.execute(kSeedSpeech, {s.id, s.default_model, s.default_base_url, s.default_voice,
                                             s.default_audio_format});
  if (!inserted) {
    const std::string text = inserted.error().text();
    error("[DB] 插入语音服务商 " + id + " 配置失败: " + text);
    return unexpected(text);
  }
  auto filled = pool.execute(kFillSpeech, {s.default_model, s.default_base_url, s.default_voice,
                                           s.default_audio_format, s.id});
  if (!filled) {
    const std::string text = filled.error().text();
    error("[DB] 补齐语音服务商 " + id + " 默认配置失败: " + text);
    return unexpected(text);
  }
  info("[DB] 语音服务商 " + id + " 初始化完成, rows_affected: " + std::to_string(*inserted));
  return {};
}

Expected<std::shared_ptr<DbPool>, std::string> initialize_db(shell::Shell& shell) {
  // The lambda may hold `shell` by reference because the overload below calls it before returning
  // and does not keep it.
  return initialize_db([&shell]() -> Expected<std::filesystem::path, std::string> { return shell.app_data_dir(); });
}

Expected<std::shared_ptr<DbPool>, std::string> initialize_db(const DataDirSource& data_dir) {
  info("[DB] 开始初始化数据库...");

  auto dir = data_dir();
  if (!dir) {
    error("[DB] 获取应用数据目录失败: " + dir.error());
    return unexpected(std::move(dir).error());
  }

  if (metadata_readable(*dir) && !is_folder(*dir)) {
    // Something else holds the folder's name: the database could only fail later with a bare
    // "unable to open database file". Making the folder there fails with the reason.
    if (auto made = create_private_dirs(*dir); !made) {
      std::string text = redact_path(made.error(), *dir, kDataDirPlaceholder);
      error("[DB] 创建目录失败: " + text);
      return unexpected(std::move(text));
    }
  }
  if (!metadata_readable(*dir)) {
    info("[DB] 目录不存在，正在创建...");
    if (auto made = create_private_dirs(*dir); !made) {
      std::string text = redact_path(made.error(), *dir, kDataDirPlaceholder);
      error("[DB] 创建目录失败: " + text);
      return unexpected(std::move(text));
    }
    info("[DB] 目录创建成功");
  } else {
    info("[DB] 目录已存在");
  }

  const std::filesystem::path db_path = *dir / kDatabaseFileName;
  info("[DB] 已解析应用数据库位置");
  // This has to be asked before the pool opens: opening creates a missing file, and the answer
  // would then no longer tell a first start from a later one.
  info(std::string("[DB] 数据库是否存在: ") + (metadata_readable(db_path) ? "true" : "false"));

  info("[DB] 正在连接数据库...");
  auto pool = DbPool::open(app_pool_options(db_path));
  if (!pool) {
    std::string text = redact_path(pool.error().text(), db_path, kDatabasePlaceholder);
    error("[DB] 连接数据库失败: " + text);
    return unexpected(std::move(text));
  }
  info("[DB] 数据库连接成功");

  if (auto migrated = run_migrations(**pool); !migrated) {
    const std::string text = migrated.error().text();
    error("[DB] 执行版本化迁移失败: " + text);
    return unexpected(text);  // the pool is dropped here, closing its connections
  }

  // Without the index the history stays correct, only slower to page: a warning, not a failed start.
  if (auto indexed = repo::history::ensure_page_index(**pool); !indexed)
    LOGGER().log("ERROR", "[DB] 创建历史排序索引失败: " + indexed.error().text());
  // Likewise without the running totals: the statistics then sum the rows.
  if (auto totals = repo::history::ensure_totals(**pool); !totals)
    LOGGER().log("ERROR", "[DB] 创建历史统计失败: " + totals.error().text());

  // Unlike the two history steps, a seeding error ends the start. `seed_presets` has logged it by
  // then, so it is passed on without another log line.
  TRY(seed_presets(**pool));

  info("[DB] 数据库初始化完成!");
  return std::move(pool).value();
}

}  // namespace tervia
