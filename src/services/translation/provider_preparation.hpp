#pragma once
// The steps the translation and the speech service share on the way from the enabled profile to a
// provider configuration, in this order: find the enabled profile, read its key, give it the preset's
// address when it stores none, and require a key unless the preset makes it optional or the address is
// local. Each service then applies its own defaults and checks the address last (`validate_base_url`).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "services/ai/provider_settings.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/try.hpp"

namespace tervia {

class SecretStore;
struct DbError;

// What a profile's preset says about reaching it; both empty for a profile without a preset.
struct PresetAccess {
  std::optional<std::string_view> default_base_url;  // used when the profile stores no address
  bool api_key_optional = false;
};

// How a prepared profile reaches its provider.
struct ProviderAccess {
  std::string api_key;                  // empty when no key is stored
  std::optional<std::string> base_url;  // the profile's address, else the preset's default
};

// The enabled profile from a lookup: the lookup's failure (as `to_app_error` maps it) as it is, `none`
// when no profile is enabled.
template <class Row, class E, class ToAppError = std::identity>
Expected<Row, AppError> enabled_profile(Expected<std::optional<Row>, E> lookup, AppError none,
                                        ToAppError to_app_error = {}) {
  std::optional<Row> row = TRY_MAP(std::move(lookup), to_app_error);
  if (!row) return unexpected(std::move(none));
  return std::move(*row);
}

// A failed profile lookup in the database: DB_OPERATION_FAILED with the database's text.
AppError profile_lookup_failure(const DbError& error);

// A profile's key from the key store under `account`; none when no key is stored. A store failure is
// SECRET_STORE_FAILED with the store's text.
Expected<std::optional<std::string>, AppError> read_profile_key(SecretStore& secrets, std::string_view account);

// The key as read (its failure returned as it is) and the address with the preset's default; fails with
// `missing_key` when a key is needed and none is stored.
Expected<ProviderAccess, AppError> provider_access(Expected<std::optional<std::string>, AppError> stored_key,
                                                   std::optional<std::string> base_url, const PresetAccess& preset,
                                                   AppError missing_key);

}  // namespace tervia
