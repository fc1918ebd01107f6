#pragma once
// Database helpers for tests: real SQLite files in a temp folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/storage/database.hpp"

namespace tervia::test {

// A pool on `file` with the application's settings, optionally fewer connections / a shorter wait.
std::shared_ptr<DbPool> open_pool(const std::filesystem::path& file, std::size_t max_connections = 5,
                                  std::chrono::milliseconds acquire_timeout = std::chrono::milliseconds(30000));

// Runs `initialize_db` on `data_dir`; fails the test when it fails.
std::shared_ptr<DbPool> init_db(const std::filesystem::path& data_dir);

// Runs statements on a fresh connection of its own; fails the test on an error.
void exec_sql(const std::filesystem::path& file, const std::string& sql);

// Every table's schema and rows as text, for "nothing changed" comparisons.
std::string dump_database(const std::filesystem::path& file);

// The log messages written since the last `LOGGER().clear()`.
std::vector<std::string> log_messages();

}  // namespace tervia::test
