// The write side of the translation profiles: the key changes first, then the row; a row that cannot be
// written puts the key back. Every change runs under the profile lock.
#include "services/profile_changes.hpp"
#include "services/secret_change.hpp"
#include "services/secrets.hpp"
#include "services/settings_service.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace settings_repo = repo::settings;

Expected<void, AppError> SettingsService::update_provider_profile(ProviderUpdate update) const {
  return write_provider_profile(std::move(update), false);
}

Expected<void, AppError> SettingsService::write_provider_profile(ProviderUpdate update, bool refuse_existing) const {
  if (auto valid = validate_provider_update_fields(update); !valid) return unexpected(std::move(valid).error());

  // The permit is declared before the guard, so the guard's last undo still runs under the lock.
  auto permit = profile_lock_->acquire();
  if (refuse_existing) {
    // Same trimmed, exact id as the row and the key account written below.
    auto existing = settings_repo::get_provider(*db_pool_, trim(update.id));
    if (!existing) return unexpected(AppError::database(existing.error().text()));
    if (*existing) return unexpected(invalid_provider_config("已存在同名服务商，请换一个名称"));
  }
  const std::string account = provider_account(update.id);
  auto previous = read_key(account);
  if (!previous) return unexpected(std::move(previous).error());
  const bool key_stored_now = previous->has_value() && !is_blank(**previous);

  auto record = provider_record(std::move(update), key_stored_now);
  if (!record) return unexpected(std::move(record).error());

  std::optional<SecretRollbackGuard> guard;
  if (auto changed = apply_guarded_secret_change(secret_store_, account, *previous, record->secret_change, guard);
      !changed)
    return unexpected(std::move(changed).error());
  return finish_guarded_write(guard, settings_repo::save_provider(*db_pool_, record->row()));
}

Expected<void, AppError> SettingsService::create_provider_profile(ProviderUpdate update) const {
  if (preset_by_id(trim_view(update.id))) return unexpected(invalid_provider_config("不能覆盖预置服务商"));
  return write_provider_profile(std::move(update), true);
}

Expected<void, AppError> SettingsService::delete_provider_profile(std::string_view raw_id) const {
  const std::string id = trim(raw_id);
  if (preset_by_id(id)) return unexpected(invalid_provider_config("预置服务商不能删除"));
  if (id.empty()) return unexpected(invalid_provider_config("服务商不存在"));

  auto permit = profile_lock_->acquire();
  auto row = settings_repo::get_provider(*db_pool_, id);
  if (!row) return unexpected(AppError::database(row.error().text()));
  if (!*row) return unexpected(invalid_provider_config("服务商不存在"));

  const std::string account = provider_account(id);
  auto previous = read_key(account);
  if (!previous) return unexpected(std::move(previous).error());
  if (auto removed = secret_store_->remove(account); !removed)
    return unexpected(AppError::secret(std::move(removed).error()));

  std::optional<SecretRollbackGuard> guard;
  guard.emplace(account, std::move(*previous), secret_store_);
  return finish_guarded_write(guard, settings_repo::delete_provider(*db_pool_, id));
}

}  // namespace tervia
