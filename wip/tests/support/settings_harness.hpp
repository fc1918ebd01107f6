#pragma once
// The settings subsystem over real parts: a seeded SQLite database in a temporary folder, a memory key
// store with call recording and failure injection, the settings service, and the app commands behind the
// real dispatcher on a recording shell.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "services/database.hpp"
#include "services/secrets.hpp"
#include "services/settings_service.hpp"
#include "support/fake_shell.hpp"
#include "utils/guarded.hpp"
#include "utils/worker_pool.hpp"

namespace tervia::testing {

// Records every call ("get <account>", "set <account>", "delete <account>") and fails chosen ones.
class ScriptedSecretStore : public SecretStore {
 public:
  enum class Op { Get, Set, Delete };

  explicit ScriptedSecretStore(std::shared_ptr<SecretStore> inner);

  Expected<std::optional<std::string>, std::string> get(const std::string& account) override;
  Expected<void, std::string> set(const std::string& account, const std::string& value) override;
  Expected<void, std::string> remove(const std::string& account) override;

  // After `after` further matching calls pass, the next `times` calls of `op` fail with `text` (only for
  // `account` when given), changing nothing.
  void fail(Op op, std::string text, int times = 1, std::optional<std::string> account = std::nullopt,
            int after = 0);
  // The next `set` writes `written` instead of its value and then fails with `text` (a failed read-back).
  void fail_set_after_write(std::string written, std::string text);

  // Direct access, not recorded.
  std::optional<std::string> peek(const std::string& account);
  void put(const std::string& account, const std::string& value);

  std::vector<std::string> calls() const;
  // Calls that change the store ("set …", "delete …").
  std::vector<std::string> writes() const;
  void clear_calls();

 private:
  struct Failure {
    Op op;
    std::optional<std::string> account;
    std::string text;
    int remaining;
    int pass;
    std::optional<std::string> written;
  };
  std::optional<Failure> take_failure(Op op, const std::string& account);
  void record(std::string call);

  std::shared_ptr<SecretStore> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<Failure> failures_;
};

class SettingsHarness {
 public:
  SettingsHarness();
  ~SettingsHarness();
  SettingsHarness(const SettingsHarness&) = delete;
  SettingsHarness& operator=(const SettingsHarness&) = delete;

  // A page call through the dispatcher (from the settings window), waiting for its answer.
  CallAnswer call(const std::string& name, const std::string& args_json = "{}");

  // Raw SQL on the test database (triggers that fail chosen statements, rows to read back).
  void exec(std::string_view sql);
  // The column `v` of the first result row; none without a row or for NULL.
  std::optional<std::string> text(std::string_view sql);
  std::int64_t number(std::string_view sql);

  std::filesystem::path dir;
  std::shared_ptr<DbPool> pool;
  std::shared_ptr<ScriptedSecretStore> store;
  std::shared_ptr<Guarded<bool>> double_copy = std::make_shared<Guarded<bool>>(true);
  std::shared_ptr<Guarded<bool>> alt_space = std::make_shared<Guarded<bool>>(true);
  std::shared_ptr<SettingsService> service;
  FakeShell shell;

 private:
  WorkerPool workers_{2, 16};
};

// Translation and speech accounts.
std::string tkey(std::string_view id);
std::string skey(std::string_view id);

}  // namespace tervia::testing
