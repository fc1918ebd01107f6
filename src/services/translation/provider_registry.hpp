#pragma once
// The switchboard between stored provider settings and the three provider kinds.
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

class ProviderRegistry {
 public:
  // Builds the provider of the id's kind; never fails.
  static std::unique_ptr<AIProvider> create(ProviderConfig config);
};

}  // namespace tervia
