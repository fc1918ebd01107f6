#pragma once
// The switchboard between stored provider settings and the three provider kinds, and the URL rules applied
// to provider settings.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/ai/provider.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"

namespace tervia {

enum class ProviderKind { OpenAiCompatible, Claude, Ollama };

// "claude" and "ollama" by exact comparison; every other id is OpenAI-compatible.
ProviderKind provider_kind(std::string_view provider_id) noexcept;

// A base URL must parse and use https, or http to a local host. Absent or blank passes.
Expected<void, AppError> validate_base_url(const std::optional<std::string>& base_url);
Expected<void, AppError> validate_base_url(std::optional<std::string_view> base_url);

// The host is exactly "localhost", "127.0.0.1" or "::1" after parsing.
bool is_local_url(std::optional<std::string_view> url);

// The trimmed value, or the default unchanged when the value is blank (empty without a default).
std::string value_or_default(std::string_view value, std::optional<std::string_view> fallback);

class ProviderRegistry {
 public:
  // Builds the provider of the id's kind; never fails.
  static std::unique_ptr<AIProvider> create(ProviderConfig config);
};

}  // namespace tervia
