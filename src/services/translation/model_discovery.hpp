#pragma once
// Model discovery: the model-list address of a provider's base URL, one GET to it, and the model names of
// the answer.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "services/translation/provider_registry.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"

namespace tervia {

// The model-list address for a base URL, or INVALID_PROVIDER_CONFIG "API 地址格式无效".
Expected<std::string, AppError> model_list_url(std::string_view base_url, ProviderKind kind);

// Model names of a list answer: trimmed, byte-ordered, without duplicates.
Expected<std::vector<std::string>, AppError> parse_model_list(ProviderKind kind, std::string_view body);

inline constexpr std::size_t kModelListMaxBytes = 1'048'576;

// One GET to the model-list address (15 s, 1 MiB). Uses `provider`, `api_key` and `base_url`.
Expected<std::vector<std::string>, AppError> list_models(const ProviderConfig& config);

}  // namespace tervia
