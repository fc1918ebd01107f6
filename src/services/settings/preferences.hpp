#pragma once
// The user's preferences: six rows of the `settings` table, read with defaults and written as text.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

struct AppPreferences {
  std::string theme = "dark";
  std::string primary_target = "zh-CN";
  std::string secondary_target = "en";
  std::string locale = "zh-CN";
  bool hotkey_double_copy = true;
  bool hotkey_alt_space = true;

  // All six keys required; a repeated key refused; unknown keys ignored; the array form accepted; a text
  // longer than `kPreferenceTextMaxChars` refused.
  static Expected<AppPreferences, std::string> decode(const json& v);
  ojson to_json() const;

  // The six (key, value) rows in storage order, switches as "true"/"false".
  std::array<std::pair<std::string, std::string>, 6> to_rows() const;

  bool operator==(const AppPreferences&) const = default;
};

// The four texts name a theme, a language or an interface locale: short codes. A longer text is refused
// when saved, and a stored one (from before the bound) is read as the key's default.
inline constexpr std::size_t kPreferenceTextMaxChars = 64;

// The settings keys, in the order they are read and written.
inline constexpr std::array<std::string_view, 6> kPreferenceKeys = {
    "theme", "primary_target", "secondary_target", "locale", "hotkey_double_copy", "hotkey_alt_space"};

// Exactly "true" is true and exactly "false" is false (byte for byte); anything else, or no row, is the default.
bool parse_enabled_setting(const std::optional<std::string>& stored, bool default_value);

}  // namespace tervia
