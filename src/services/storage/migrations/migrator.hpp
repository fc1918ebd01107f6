#pragma once
// The embedded schema migrations and their runner. Applied migrations are recorded in the table
// `_sqlx_migrations` (the layout that existing database files of this program carry): version, description,
// installed_on, success, checksum (SHA-384 of the script) and execution_time (nanoseconds).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "services/storage/database.hpp"

namespace tervia {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;                        // the script's exact bytes
  std::span<const std::uint8_t, 48> checksum;  // SHA-384 of `sql`
};

// The migration list of this program: version 1 "baseline".
extern const std::array<Migration, 1> MIGRATOR;

// Brings the database to the newest version on one pooled connection. Refuses, leaving the database as it
// was, when a recorded migration is marked unsuccessful, is unknown to `migrations`, or carries another
// checksum. Each missing migration runs in one transaction together with its record.
DbStatus run_migrations(DbPool& pool, std::span<const Migration> migrations = MIGRATOR);

}  // namespace tervia
