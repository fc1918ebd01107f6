#pragma once
// Changing a profile's stored key, and undoing that change when the profile row cannot be written.
#include <memory>
#include <optional>
#include <string>

#include "services/profiles.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"

namespace tervia {

class SecretStore;

// unchanged: nothing, false. replace with a non-blank value: set the trimmed value, true. replace with a
// blank value, or clear: delete, true. A store failure is SECRET_STORE_FAILED; nothing is undone here.
Expected<bool, AppError> apply_secret_change(SecretStore& store, const std::string& account,
                                             const SecretChange& change);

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
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  Expected<void, AppError> undo();

  std::string account_;
  std::optional<std::string> previous_;
  std::shared_ptr<SecretStore> store_;
  bool armed_ = true;
};

}  // namespace tervia
