// The read side of the translation profiles: a stored row and its preset become the profile the pages see.
#include <algorithm>
#include <limits>

#include "services/secrets.hpp"
#include "services/settings_service.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace settings_repo = repo::settings;

namespace {

// Presets hold an empty text where they have no default URL; the profile shows that as an absent
// value.
std::optional<std::string> text_or_none(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Builds one profile from a row, its preset if the name matches one, and a single key-store read.
// A failed key read fails the whole profile instead of showing the key as not configured.
Expected<ProviderProfile, AppError> SettingsService::provider_profile(settings_repo::ProviderRecord record) const {
  const ProviderPreset* preset = preset_by_id(record.provider_name);
  ProviderProfile p;
  p.id = record.provider_name;
  p.display_name = preset ? std::string(preset->display_name) : record.provider_name;
  p.model = value_or_default(record.model, preset ? std::optional<std::string_view>(preset->default_model)
                                                  : std::nullopt);
  // The stored URL is normalised before the fallback is considered, so the preset's default is
  // used only when nothing is left of it.
  p.base_url = normalize_optional(record.base_url);
  if (!p.base_url && preset) p.base_url = text_or_none(preset->default_base_url);

  // The key is only looked at, never kept.
  auto key = read_key(provider_account(record.provider_name));
  if (!key) return unexpected(std::move(key).error());
  p.api_key_configured = key->has_value() && !is_blank(**key);

  // A custom row skips this block and keeps the initial values ProviderProfile gives these fields.
  if (preset) {
    for (const auto& m : preset->models) p.available_models.emplace_back(m.id);
    p.available_model_configs.assign(preset->models.begin(), preset->models.end());
    p.supports_base_url = preset->supports_base_url;
    p.supports_custom_model = preset->supports_custom_model;
    p.is_preset = true;
    p.api_key_optional = preset->api_key_optional;
    p.default_base_url = text_or_none(preset->default_base_url);
  }
  p.active = record.enabled != 0;
  return p;
}

// All or nothing: one row whose key cannot be read fails the whole list.
Expected<std::vector<ProviderProfile>, AppError> SettingsService::list_provider_profiles() const {
  auto rows = settings_repo::list_providers(*db_pool_);
  if (!rows) return unexpected(AppError::database(rows.error().text()));
  std::vector<ProviderProfile> profiles;
  profiles.reserve(rows->size());
  for (auto& row : *rows) {
    auto p = provider_profile(std::move(row));
    if (!p) return unexpected(std::move(p).error());
    profiles.push_back(std::move(*p));
  }
  // Stable: custom rows keep the byte order of their names from the query.
  static constexpr auto kCustom = std::numeric_limits<std::size_t>::max();
  // Custom rows all compare equal at the maximum, so they end up after the presets. For example,
  // custom "alpha", preset order 1, custom "beta", preset order 0 becomes order 0, order 1,
  // "alpha", "beta".
  std::stable_sort(profiles.begin(), profiles.end(), [](const ProviderProfile& a, const ProviderProfile& b) {
    return preset_order(a.id).value_or(kCustom) < preset_order(b.id).value_or(kCustom);
  });
  return profiles;
}

// Having no active row is not an error: the caller gets a default status without a filled-in
// profile.
Expected<ActiveProviderStatus, AppError> SettingsService::get_active_provider_status() const {
  auto row = settings_repo::get_active_provider(*db_pool_);
  if (!row) return unexpected(AppError::database(row.error().text()));
  ActiveProviderStatus status;
  if (!*row) return status;
  auto profile = provider_profile(std::move(**row));
  if (!profile) return unexpected(std::move(profile).error());
  // One of three grounds is enough: the preset needs no key, a non-blank key is stored, or the URL
  // is local. It must be worked out before the profile is moved into the status on the next line.
  status.configured = profile->api_key_optional || profile->api_key_configured || is_local_url(profile->base_url);
  status.profile = std::move(*profile);
  return status;
}

}  // namespace tervia
