/*
 * Settles the key and address with which a stored profile reaches its provider, passing database
 * and key store failures on as AppError.
 */
#include "services/translation/provider_preparation.hpp"

#include "services/secrets/secret_store.hpp"
#include "services/storage/database.hpp"
#include "services/ai/provider_settings.hpp"

namespace tervia {

AppError profile_lookup_failure(const DbError& error) { return AppError::database(error.text()); }

Expected<std::optional<std::string>, AppError> read_profile_key(SecretStore& secrets, std::string_view account) {
  return TRY_MAP(secrets.get(account), AppError::secret);
}

Expected<ProviderAccess, AppError> provider_access(Expected<std::optional<std::string>, AppError> stored_key,
                                                   std::optional<std::string> base_url, const PresetAccess& preset,
                                                   AppError missing_key) {
  // A failed read returns here, ahead of any complaint about a missing key.
  std::string api_key = TRY(std::move(stored_key)).value_or(std::string());
  if (!base_url && preset.default_base_url) base_url = std::string(*preset.default_base_url);
  // Runs after the default address is filled in, so a local preset default also lifts the need for
  // a key.
  if (!preset.api_key_optional && api_key.empty() && !is_local_url(base_url)) return unexpected(std::move(missing_key));
  return ProviderAccess{std::move(api_key), std::move(base_url)};
}

}  // namespace tervia
