/*
 * Records dev mode as switched on in the settings table, overwriting an earlier entry; a missing
 * pool or a failed write comes back as error text.
 */
#include "services/database.hpp"
#include "services/dev_mode.hpp"

namespace tervia {

Expected<void, std::string> store_dev_mode_setting(const AppState& state) {
  if (!state.db_pool) return unexpected(std::string("database pool is not available"));
  auto written = state.db_pool->execute(
      "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('dev_mode', 'true', CURRENT_TIMESTAMP)");
  if (!written) return unexpected(written.error().text());
  return {};
}

}  // namespace tervia
