#pragma once
// The rules applied to a provider's settings: the base URL check, local addresses, defaults for blank
// values. Shared by the provider kinds and the services that prepare them.
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/expected.hpp"

namespace tervia {

// A base URL must parse and use https, or http to a local host. Absent or blank passes.
Expected<void, AppError> validate_base_url(const std::optional<std::string>& base_url);
Expected<void, AppError> validate_base_url(std::optional<std::string_view> base_url);

// The host is exactly "localhost", "127.0.0.1" or "::1" after parsing.
bool is_local_url(std::optional<std::string_view> url);

// The trimmed value, or the default unchanged when the value is blank (empty without a default).
std::string value_or_default(std::string_view value, std::optional<std::string_view> fallback);

}  // namespace tervia
