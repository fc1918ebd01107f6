/*
 * Carries one key change from its JSON form to the key store and ties it to the database write
 * that follows. A decoded change goes through apply_guarded_secret_change, which fills the
 * caller's guard; the caller then writes its row and passes the outcome to finish_guarded_write,
 * which either disarms the guard or has it put the old key back. The guard's armed flag is the
 * state they share: while it is set, destroying the guard runs the undo again.
 */
#include "services/secrets/secret_change.hpp"

#include "services/logger.hpp"
#include "services/secrets/secret_store.hpp"
#include "utils/args.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

// Both forms end in the same two pointers, so the checks after them are shared. A null `value` is
// kept apart from a missing one: for "replace" only the missing one gives the "missing field"
// error here.
Expected<SecretChange, std::string> SecretChange::decode(const json& v) {
  const json* action = nullptr;
  const json* value = nullptr;
  if (v.is_object()) {
    auto a = v.find("action");
    if (a != v.end()) action = &*a;
    auto c = v.find("value");
    if (c != v.end()) value = &*c;
    if (!action) return unexpected(std::string("missing field `action`"));
  } else if (v.is_array()) {
    if (v.empty()) return unexpected(std::string("invalid length 0, expected adjacently tagged enum SecretChange"));
    if (v.size() > 2) return unexpected("invalid length " + std::to_string(v.size()) + ", expected adjacently tagged enum SecretChange");
    action = &v[0];
    if (v.size() == 2) value = &v[1];
  } else {
    return unexpected("invalid type: " + describe_json(v) + ", expected adjacently tagged enum SecretChange");
  }
  const std::string name = TRY(decode_string(*action));
  // "unchanged" and "clear" carry no value, but an explicit null passes: ["clear"] and ["clear",
  // null] both decode, while ["clear", "x"] is refused.
  auto unit_content = [&]() -> Expected<void, std::string> {
    if (value && !value->is_null()) return unexpected("invalid type: " + describe_json(*value) + ", expected unit");
    return {};
  };
  if (name == "unchanged" || name == "clear") {
    TRY(unit_content());
    return name == "clear" ? SecretChange::clear() : SecretChange::unchanged();
  }
  if (name == "replace") {
    if (!value) return unexpected(std::string("missing field `value`"));
    return SecretChange::replace(TRY(decode_string(*value)));
  }
  return unexpected("unknown variant `" + name + "`, expected one of `unchanged`, `replace`, `clear`");
}

bool writes_new_key(const SecretChange& change) {
  return change.action == SecretChange::Action::Replace && !is_blank(change.value);
}

Expected<bool, AppError> apply_secret_change(SecretStore& store, const std::string& account,
                                             const SecretChange& change) {
  if (change.action == SecretChange::Action::Unchanged) return false;
  if (writes_new_key(change)) {
    TRY_MAP(store.set(account, trim_view(change.value)), AppError::secret);
    return true;
  }
  // A blank replacement and "clear" both delete; deleting a missing entry succeeds.
  TRY_MAP(store.remove(account), AppError::secret);
  return true;
}

SecretRollbackGuard::SecretRollbackGuard(std::string account, std::optional<std::string> previous,
                                         std::shared_ptr<SecretStore> store)
    : account_(std::move(account)), previous_(std::move(previous)), store_(std::move(store)) {}

// Leaves `armed_` alone, so a failed attempt can be repeated; the callers disarm only after
// success.
Expected<void, AppError> SecretRollbackGuard::undo() {
  TRY_MAP(previous_ ? store_->set(account_, *previous_) : store_->remove(account_), AppError::secret);
  return {};
}

Expected<void, AppError> SecretRollbackGuard::restore(const std::string& database_error) {
  auto r = undo();
  if (r) {
    armed_ = false;
    return {};
  }
  return unexpected(AppError::new_(ErrorCode::SecretRollbackFailed, "errors.secretStore",
                                   "数据库保存失败且密钥状态恢复失败: " + database_error + "; " + r.error().display(),
                                   true));
}

bool SecretRollbackGuard::try_restore() {
  if (!undo()) return false;
  armed_ = false;
  return true;
}

// Covers a caller that returned early between the key change and its row write, and a restore that
// failed before. The guard shares ownership of the store, so the store still exists here.
SecretRollbackGuard::~SecretRollbackGuard() {
  if (!armed_) return;
  try {
    if (auto r = undo(); !r)
      LOGGER().log("ERROR", "配置操作中断后恢复密钥失败 account=" + account_ + ": " + r.error().display());
  } catch (...) {
    // Nothing may leave a destructor; the store reports its failures as values anyway.
  }
}

// Expects an empty `guard`: emplacing over an armed one would destroy it and so run its undo.
Expected<bool, AppError> apply_guarded_secret_change(const std::shared_ptr<SecretStore>& store,
                                                     const std::string& account,
                                                     const std::optional<std::string>& previous,
                                                     const SecretChange& change,
                                                     std::optional<SecretRollbackGuard>& guard) {
  if (writes_new_key(change)) guard.emplace(account, previous, store);
  auto changed = apply_secret_change(*store, account, change);
  if (!changed) {
    // The result is dropped on purpose: the caller gets the error of the change itself, and a
    // guard that could not restore stays armed for its destructor.
    if (guard) guard->try_restore();
    return changed;
  }
  // Reached with no guard after a delete, which needs its undo record only once it has succeeded.
  // An unchanged key reports false and gets no guard.
  if (*changed && !guard) guard.emplace(account, previous, store);
  return changed;
}

Expected<void, AppError> finish_guarded_write(std::optional<SecretRollbackGuard>& guard, const DbStatus& written) {
  if (written) {
    if (guard) guard->disarm();
    return {};
  }
  const std::string database_error = written.error().text();
  // A failed restore returns from here with its own error, which already contains the database
  // text; otherwise the plain database error below is returned.
  if (guard && guard->armed()) TRY(guard->restore(database_error));
  return unexpected(AppError::database(database_error));
}

}  // namespace tervia
