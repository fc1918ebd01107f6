#pragma once
// The settings subsystem over real parts: a seeded SQLite database in a temporary folder, the scriptable
// memory key store, the settings service in an installed `AppState`, and the program's dispatcher on the
// fake shell (calls come from the settings window).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/storage/database.hpp"
#include "services/settings/settings_service.hpp"
#include "support/command_harness.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

namespace tervia::testing {

class SettingsHarness {
 public:
  SettingsHarness();

  // A page call through the dispatcher, waiting for its answer.
  CallAnswer call(const std::string& name, const std::string& args_json = "{}");

  // Raw SQL on the test database (triggers that fail chosen statements, rows to read back).
  void exec(const std::string& sql);
  // The column `v` of the first result row; none without a row or for NULL.
  std::optional<std::string> text(const std::string& sql);
  std::int64_t number(const std::string& sql);

  // The key store's item of an account, read directly (not recorded as a call).
  std::optional<std::string> key(const std::string& account) const;
  // The recorded calls that change the store ("set …", "remove …").
  std::vector<std::string> writes() const;

  test::TempDir dir;
  std::shared_ptr<DbPool> pool;
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<Guarded<bool>> double_copy = std::make_shared<Guarded<bool>>(true);
  std::shared_ptr<Guarded<bool>> alt_space = std::make_shared<Guarded<bool>>(true);
  std::shared_ptr<SettingsService> service;
  // Last, so that the shell and its workers stop before the service goes.
  CommandHarness commands;
  FakeShell& shell = commands.shell;
};

// The key accounts of translation and speech profiles.
std::string tkey(std::string_view id);
std::string skey(std::string_view id);

// {"action":"unchanged"} and friends, as JSON text.
inline constexpr const char* kUnchangedKey = R"({"action":"unchanged"})";
inline constexpr const char* kClearKey = R"({"action":"clear"})";
std::string replace_key(std::string_view value);

}  // namespace tervia::testing
