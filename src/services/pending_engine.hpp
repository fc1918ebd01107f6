/*
 * Small inline helpers for provider settings and model output: they trim text, fill in defaults
 * and recognise local addresses.
 */
#pragma once
// TEMPORARY stand-ins until the engine's registry and prompts land on main. Not to be landed.
#include <memory>
#include <optional>
#include <string>

#include "services/ai/provider.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace tervia {
inline std::string normalize_translation_output(std::string_view raw) { return trim(raw); }
inline bool is_local_url(const std::optional<std::string>& url) {
  // Plain text search, so the scheme does not matter; an absent URL is not local.
  return url && (url->find("://localhost") != std::string::npos || url->find("://127.0.0.1") != std::string::npos);
}
inline Expected<void, AppError> validate_base_url(const std::optional<std::string>&) { return {}; }
inline std::string value_or_default(std::string_view value, std::optional<std::string_view> def) {
  auto t = trim(value);
  // Whitespace alone counts as empty: "  " with default "x" gives "x". The default is returned
  // untrimmed.
  if (!t.empty()) return t;
  return def ? std::string(*def) : std::string();
}
struct ProviderRegistry {
  static std::unique_ptr<AIProvider> create(ProviderConfig) { return nullptr; }
};
}  // namespace tervia
