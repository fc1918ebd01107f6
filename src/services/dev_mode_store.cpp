#include "services/dev_mode.hpp"

namespace tervia {

Expected<void, std::string> store_dev_mode_setting(const AppState& state) {
  // "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('dev_mode', 'true', CURRENT_TIMESTAMP)"
  // runs on the shared pool once the database layer is part of the build.
  (void)state;
  return unexpected(std::string("数据库不可用"));
}

}  // namespace tervia
