/*
 * Applies a change to a stored key and can take it back. Applying keeps no copy of the old value,
 * so a caller that may need to undo must read it first and hand it to the guard. Both restore and
 * the destructor go through undo, and the armed flag decides whether the destructor acts, so the
 * guard has to be disarmed once the change is to stay.
 */
#include "services/secret_change.hpp"

#include "services/logger.hpp"
#include "services/secrets.hpp"
#include "utils/text.hpp"

namespace tervia {

Expected<bool, AppError> apply_secret_change(SecretStore& store, const std::string& account,
                                             const SecretChange& change) {
  switch (change.action) {
    case SecretChange::Action::Unchanged:
      return false;
    case SecretChange::Action::Replace: {
      // A value of only spaces trims to empty, leaves the switch and reaches the removal below,
      // just as Clear does.
      const auto value = trim_view(change.value);
      if (!value.empty()) {
        auto r = store.set(account, std::string(value));
        if (!r) return unexpected(AppError::secret(std::move(r).error()));
        return true;
      }
      break;
    }
    case SecretChange::Action::Clear:
      break;
  }
  auto r = store.remove(account);
  if (!r) return unexpected(AppError::secret(std::move(r).error()));
  return true;
}

SecretRollbackGuard::SecretRollbackGuard(std::string account, std::optional<std::string> previous,
                                         std::shared_ptr<SecretStore> store)
    : account_(std::move(account)), previous_(std::move(previous)), store_(std::move(store)) {}

Expected<void, AppError> SecretRollbackGuard::undo() {
  auto r = previous_ ? store_->set(account_, *previous_) : store_->remove(account_);
  if (!r) return unexpected(AppError::secret(std::move(r).error()));
  return {};
}

Expected<void, AppError> SecretRollbackGuard::restore(const std::string& database_error) {
  auto r = undo();
  if (r) {
    // Disarmed only after the undo succeeded; otherwise the destructor would write the old value a
    // second time.
    armed_ = false;
    return {};
  }
  return unexpected(AppError::new_("SECRET_ROLLBACK_FAILED", "errors.secretStore",
                                   "数据库保存失败且密钥状态恢复失败: " + database_error + "; " + r.error().display(),
                                   true));
}

SecretRollbackGuard::~SecretRollbackGuard() {
  if (!armed_) return;
  try {
    auto r = undo();
    if (!r) LOGGER().log("ERROR", "配置操作中断后恢复密钥失败 account=" + account_ + ": " + r.error().display());
  } catch (...) {
    // A destructor never throws; the key store reports failures as values anyway.
  }
}

}  // namespace tervia
