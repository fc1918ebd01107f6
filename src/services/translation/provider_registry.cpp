/*
 * Sorts a stored provider id into a kind and builds the matching provider from the configuration.
 */
#include "services/translation/provider_registry.hpp"

#include "services/ai/claude.hpp"
#include "services/ai/ollama.hpp"
#include "services/ai/openai_compatible.hpp"

namespace tervia {

ProviderKind provider_kind(std::string_view provider_id) noexcept {
  if (provider_id == "claude") return ProviderKind::Claude;
  if (provider_id == "ollama") return ProviderKind::Ollama;
  // The comparison is case-sensitive, so "Claude" or an empty id also lands here.
  return ProviderKind::OpenAiCompatible;
}

std::unique_ptr<AIProvider> ProviderRegistry::create(ProviderConfig config) {
  switch (provider_kind(config.provider)) {
    case ProviderKind::Claude: return std::make_unique<ClaudeProvider>(config);
    case ProviderKind::Ollama: return std::make_unique<OllamaProvider>(config);
    // Leaves the switch for the final return, which covers every remaining value.
    case ProviderKind::OpenAiCompatible: break;
  }
  return std::make_unique<OpenAiCompatibleProvider>(config);
}

}  // namespace tervia
