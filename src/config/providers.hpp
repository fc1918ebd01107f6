/*
 * Describes providers and models as plain aggregates of views and flags, so copying one copies no
 * text. Whatever the views and the span point to must therefore outlive each copy, as string
 * literals and the constant model arrays do.
 */
#pragma once
// The built-in translation presets and the one speech preset. Immutable constants of the program.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "utils/json.hpp"

namespace tervia {

// The defaults let a table entry name only its id.
struct ModelConfig {
  std::string_view id;
  bool free = false;
  std::uint32_t rate_limit = 0;

  // {"id","free","rate_limit"}.
  ojson to_json() const;
};

// The member order is the column order of the preset table, so a member inserted in the middle
// shifts the values behind it.
struct ProviderPreset {
  std::string_view default_base_url;
  std::string_view id;
  std::string_view display_name;
  std::string_view default_model;
  std::span<const ModelConfig> models;
  bool supports_base_url = true;
  bool supports_custom_model = true;
  bool api_key_optional = false;
};

struct SpeechProviderPreset {
  std::string_view id;
  std::string_view display_name;
  std::string_view default_model;
  std::string_view default_voice;
  std::string_view default_audio_format;
  std::string_view default_base_url;
  bool api_key_optional = false;
};

extern const std::array<ProviderPreset, 8> PROVIDER_PRESETS;
extern const SpeechProviderPreset SPEECH_PROVIDER_PRESET;

// Exact, case-sensitive lookups; no trimming.
const ProviderPreset* preset_by_id(std::string_view id) noexcept;
std::optional<std::size_t> preset_order(std::string_view id) noexcept;

}  // namespace tervia
