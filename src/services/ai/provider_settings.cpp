/*
 * Checks and completes provider settings before they are used. The address check leans on the
 * local-host test to decide whether plain http is acceptable, and both trim their input before
 * parsing it.
 */
#include "services/ai/provider_settings.hpp"

#include "utils/text.hpp"
#include "utils/url.hpp"

namespace tervia {

namespace {
AppError invalid_config(std::string message) {
  return AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig", std::move(message), false);
}
}  // namespace

Expected<void, AppError> validate_base_url(std::optional<std::string_view> base_url) {
  if (!base_url) return {};
  std::string_view trimmed = trim_view(*base_url);
  if (trimmed.empty()) return {};
  auto url = Url::parse(trimmed);
  if (!url) return unexpected(invalid_config("API 地址格式无效"));
  if (url->scheme() == "https") return {};
  if (url->scheme() == "http" && is_local_url(trimmed)) return {};
  return unexpected(invalid_config("远程 API 地址必须使用 HTTPS"));
}

Expected<void, AppError> validate_base_url(const std::optional<std::string>& base_url) {
  return validate_base_url(base_url ? std::optional<std::string_view>(*base_url) : std::nullopt);
}

bool is_local_url(std::optional<std::string_view> address) {
  if (!address) return false;
  auto url = Url::parse(trim_view(*address));
  // An address that doesn't parse or has no host counts as remote.
  if (!url || !url->host()) return false;
  // Brackets around an IPv6 host are dropped before comparing, so "[::1]" matches "::1".
  std::string_view host = *url->host();
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string value_or_default(std::string_view value, std::optional<std::string_view> fallback) {
  std::string_view trimmed = trim_view(value);
  if (!trimmed.empty()) return std::string(trimmed);
  return fallback ? std::string(*fallback) : std::string();
}

}  // namespace tervia
