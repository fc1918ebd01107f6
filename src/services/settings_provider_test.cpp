// Trying a stored translation profile against its server, and fetching its model list. Both only read.
#include "services/api_test_redaction.hpp"
#include "services/profile_changes.hpp"
#include "services/secrets.hpp"
#include "services/settings_service.hpp"
#include "utils/text.hpp"

namespace tervia {

namespace settings_repo = repo::settings;

namespace {

// The stored row for the trimmed id, its key (empty when none) and its base URL (the row's, else the
// preset's default).
struct StoredProfile {
  settings_repo::ProviderRecord row;
  std::string api_key;
  std::optional<std::string> base_url;
};

// Both the connection test and the model list start here. A failed database read, a missing row
// and a key-store failure each end it with an error, but a missing key does not: it becomes an
// empty string, and the callers decide whether that matters.
Expected<StoredProfile, AppError> load_profile(const SettingsService& service, std::string_view raw_id) {
  auto row = settings_repo::get_provider(service.db_pool(), trim_view(raw_id));
  if (!row) return unexpected(AppError::database(row.error().text()));
  if (!*row) return unexpected(invalid_provider_config("服务商不存在"));
  StoredProfile p{std::move(**row), {}, {}};
  // From here on the stored row's name is used instead of raw_id, so the preset and the key
  // account follow the row that was actually found. The pointer is null for a custom profile.
  const ProviderPreset* preset = preset_by_id(p.row.provider_name);
  auto key = service.read_key(provider_account(p.row.provider_name));
  if (!key) return unexpected(std::move(key).error());
  p.api_key = key->value_or(std::string());
  p.base_url = p.row.base_url;
  // Only an absent base URL takes the preset's default; a stored empty text counts as a value and
  // stays. A preset whose default is empty leaves the URL unset, just as for a custom row.
  if (!p.base_url && preset && !preset->default_base_url.empty()) p.base_url = std::string(preset->default_base_url);
  return p;
}

}  // namespace

// An error return means the profile could not be loaded or its URL was refused before the provider
// was created. What the test itself finds comes back inside the response.
Expected<ApiTestResponse, AppError> SettingsService::test_provider_profile(const ProviderTestRequest& request) const {
  auto profile = load_profile(*this, request.id);
  if (!profile) return unexpected(std::move(profile).error());
  if (auto valid = validate_base_url(profile->base_url); !valid) return unexpected(std::move(valid).error());

  ProviderConfig config;
  config.provider = profile->row.provider_name;
  config.api_key = profile->api_key;
  // A request model is passed on untrimmed; the provider kind trims it.
  config.model = (request.model && !is_blank(*request.model)) ? *request.model : profile->row.model;
  config.base_url = profile->base_url;
  ApiTestResponse response = registry_.create(std::move(config))->test_api();
  response.provider = profile->row.provider_name;
  // Runs last, once the response is complete. The key is taken from the profile because config was
  // moved into the provider above.
  redact_api_test_response(response, profile->api_key);
  return response;
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_provider_models(
    const ProviderModelsRequest& request) const {
  auto profile = load_profile(*this, request.id);
  if (!profile) return unexpected(std::move(profile).error());
  ProviderConfig config;
  config.provider = profile->row.provider_name;
  config.api_key = profile->api_key;
  config.model = profile->row.model;
  config.base_url = profile->base_url;
  return list_models_of(std::move(config));
}

Expected<ProviderModelsResponse, AppError> SettingsService::list_models_of(ProviderConfig config) const {
  if (auto valid = validate_base_url(config.base_url); !valid) return unexpected(std::move(valid).error());
  // A key of spaces counts as no key: with a remote URL it is refused here before any request,
  // while with a local URL the listing goes ahead.
  if (!is_local_url(config.base_url) && is_blank(config.api_key))
    return unexpected(invalid_provider_config("获取远程模型列表前请先保存服务商 API Key"));
  auto models = registry_.list_models(config);
  if (!models) return unexpected(std::move(models).error());
  return ProviderModelsResponse{std::move(config.provider), std::move(*models)};
}

}  // namespace tervia
