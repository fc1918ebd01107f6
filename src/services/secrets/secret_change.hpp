#pragma once
// What a profile update does to its stored API key, applying that change, and undoing it when the profile
// row cannot be written. They take the key account as a parameter, so they serve translation and speech
// profiles alike.
#include <memory>
#include <optional>
#include <string>

#include "services/storage/database.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

class SecretStore;

// What an update does to the stored API key. JSON: {"action": "unchanged"|"replace"|"clear", "value": …}
// or the array [action, value].
struct SecretChange {
  enum class Action { Unchanged, Replace, Clear };
  Action action = Action::Unchanged;
  std::string value;  // the new key as sent (untrimmed); only for Replace

  static SecretChange unchanged() { return {}; }
  static SecretChange replace(std::string value) { return {Action::Replace, std::move(value)}; }
  static SecretChange clear() { return {Action::Clear, {}}; }

  static Expected<SecretChange, std::string> decode(const json& v);
  bool operator==(const SecretChange&) const = default;
};

// unchanged: nothing is called, false. replace with a non-blank value: set the trimmed value, true.
// replace with a blank value, or clear: delete, true. A store failure is SECRET_STORE_FAILED; nothing is
// undone here.
Expected<bool, AppError> apply_secret_change(SecretStore& store, const std::string& account,
                                             const SecretChange& change);

// True when the change writes a new value (a replace with a non-blank value).
bool writes_new_key(const SecretChange& change);

// The undo record of one key change: puts back the value read before it (or deletes the account when
// there was none). Armed while the change may still need undoing; an armed guard undoes once more when
// destroyed and logs the account if that fails too. Declare it after the profile lock's permit so that
// its destructor still runs under the lock.
class SecretRollbackGuard {
 public:
  SecretRollbackGuard(std::string account, std::optional<std::string> previous, std::shared_ptr<SecretStore> store);
  ~SecretRollbackGuard();
  SecretRollbackGuard(const SecretRollbackGuard&) = delete;
  SecretRollbackGuard& operator=(const SecretRollbackGuard&) = delete;

  // Undoes the change after the database write failed with `database_error`. On success the guard is
  // disarmed; on failure SECRET_ROLLBACK_FAILED carries both texts and the guard stays armed.
  Expected<void, AppError> restore(const std::string& database_error);
  // Undoes the change after the key write itself failed; true (and disarmed) on success, else still armed.
  bool try_restore();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  Expected<void, AppError> undo();

  std::string account_;
  std::optional<std::string> previous_;
  std::shared_ptr<SecretStore> store_;
  bool armed_ = true;
};

// Applies `change` to `account` and arms `guard` (holding `previous`, the value read before) whenever the
// store may now differ: after any successful write, and already before a new key is written, since a `set`
// that wrote but failed its read-back would otherwise leave the user's previous key lost. When the change
// itself fails, an armed guard restores at once (and once more when dropped, should that fail too).
Expected<bool, AppError> apply_guarded_secret_change(const std::shared_ptr<SecretStore>& store,
                                                     const std::string& account,
                                                     const std::optional<std::string>& previous,
                                                     const SecretChange& change,
                                                     std::optional<SecretRollbackGuard>& guard);

// Ends a guarded change after its database write: disarms the guard on success; on failure puts the key
// back and returns DB_OPERATION_FAILED, or SECRET_ROLLBACK_FAILED when the restore fails too.
Expected<void, AppError> finish_guarded_write(std::optional<SecretRollbackGuard>& guard, const DbStatus& written);

}  // namespace tervia
