#pragma once
// Opening the application database: finds or creates the data folder (mode 0700) and the file, opens the
// pool, applies the migrations and seeds the built-in provider presets. Callable from any thread; the core
// start-up runs it on its own thread. File-system paths never reach its log lines or error texts.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "services/storage/database.hpp"
#include "utils/expected.hpp"

namespace tervia {
namespace shell { class Shell; }

inline constexpr std::string_view kDatabaseFileName = "tervia_translator.db";
inline constexpr std::string_view kDataDirPlaceholder = "[应用数据目录]";
inline constexpr std::string_view kDatabasePlaceholder = "[应用数据库]";

// Where the data folder comes from: the shell's path service, or a test's folder.
using DataDirSource = std::function<Expected<std::filesystem::path, std::string>()>;

// The pool settings of the application database at `path`.
DbPoolOptions app_pool_options(std::filesystem::path path);

// Returns the pool, or the error text (paths already replaced).
Expected<std::shared_ptr<DbPool>, std::string> initialize_db(shell::Shell& shell);
Expected<std::shared_ptr<DbPool>, std::string> initialize_db(const DataDirSource& data_dir);

// Every occurrence of `path` (as UTF-8 text, invalid bytes as U+FFFD) in `message` replaced; an empty path
// leaves the message unchanged.
std::string redact_path(std::string_view message, const std::filesystem::path& path, std::string_view replacement);

// Seeds one row per built-in preset and fills blank defaults of existing preset rows (every start).
Expected<void, std::string> seed_presets(DbPool& pool);

}  // namespace tervia
