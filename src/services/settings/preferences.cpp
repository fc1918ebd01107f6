/*
 * Converts the preferences between their three forms: JSON from the page, the struct, and text
 * rows for the settings table. Decoding checks every field before a struct is returned, so a
 * refused input yields no partial result. The key names are spelled out in each conversion, so a
 * new preference has to be added to all of them and to the key list.
 */
#include "services/settings/preferences.hpp"

#include "utils/args.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

// With a default of true, "False" still gives true; only the exact "false" switches it off.
bool parse_enabled_setting(const std::optional<std::string>& stored, bool default_value) {
  if (!stored) return default_value;
  if (*stored == "true") return true;
  if (*stored == "false") return false;
  return default_value;
}

namespace {

Expected<std::string, std::string> bounded_text(const RecordReader& r, std::string_view key) {
  auto text = TRY(r.required<std::string>(key));
  // The limit counts characters through char_count, not bytes: 64 pass, 65 are refused.
  if (const std::size_t chars = char_count(text); chars > kPreferenceTextMaxChars)
    return unexpected("invalid length " + std::to_string(chars) + " for `" + std::string(key) +
                      "`, expected at most " + std::to_string(kPreferenceTextMaxChars) + " characters");
  return text;
}

}  // namespace

Expected<AppPreferences, std::string> AppPreferences::decode(const json& v) {
  const auto r = TRY(RecordReader::open(v, "AppPreferences", kPreferenceKeys));
  AppPreferences p;
  p.theme = TRY(bounded_text(r, "theme"));
  p.primary_target = TRY(bounded_text(r, "primary_target"));
  p.secondary_target = TRY(bounded_text(r, "secondary_target"));
  p.locale = TRY(bounded_text(r, "locale"));
  p.hotkey_double_copy = TRY(r.required<bool>("hotkey_double_copy"));
  p.hotkey_alt_space = TRY(r.required<bool>("hotkey_alt_space"));
  return p;
}

ojson AppPreferences::to_json() const {
  ojson j = ojson::object();
  j["theme"] = theme;
  j["primary_target"] = primary_target;
  j["secondary_target"] = secondary_target;
  j["locale"] = locale;
  j["hotkey_double_copy"] = hotkey_double_copy;
  j["hotkey_alt_space"] = hotkey_alt_space;
  return j;
}

// Keep the order equal to kPreferenceKeys. The switches use the two spellings that
// parse_enabled_setting recognises; any other would read back as the default.
std::array<std::pair<std::string, std::string>, 6> AppPreferences::to_rows() const {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return {{{"theme", theme},
           {"primary_target", primary_target},
           {"secondary_target", secondary_target},
           {"locale", locale},
           {"hotkey_double_copy", flag(hotkey_double_copy)},
           {"hotkey_alt_space", flag(hotkey_alt_space)}}};
}

}  // namespace tervia
