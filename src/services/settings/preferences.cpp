#include "services/settings/preferences.hpp"

#include "utils/args.hpp"

namespace tervia {

bool parse_enabled_setting(const std::optional<std::string>& stored, bool default_value) {
  if (!stored) return default_value;
  if (*stored == "true") return true;
  if (*stored == "false") return false;
  return default_value;
}

Expected<AppPreferences, std::string> AppPreferences::decode(const json& v) {
  auto r = RecordReader::open(v, "AppPreferences", kPreferenceKeys);
  if (!r) return unexpected(std::move(r).error());
  AppPreferences p;
  auto theme = r->required<std::string>("theme");
  if (!theme) return unexpected(std::move(theme).error());
  auto primary = r->required<std::string>("primary_target");
  if (!primary) return unexpected(std::move(primary).error());
  auto secondary = r->required<std::string>("secondary_target");
  if (!secondary) return unexpected(std::move(secondary).error());
  auto locale = r->required<std::string>("locale");
  if (!locale) return unexpected(std::move(locale).error());
  auto double_copy = r->required<bool>("hotkey_double_copy");
  if (!double_copy) return unexpected(std::move(double_copy).error());
  auto alt_space = r->required<bool>("hotkey_alt_space");
  if (!alt_space) return unexpected(std::move(alt_space).error());
  p.theme = std::move(*theme);
  p.primary_target = std::move(*primary);
  p.secondary_target = std::move(*secondary);
  p.locale = std::move(*locale);
  p.hotkey_double_copy = *double_copy;
  p.hotkey_alt_space = *alt_space;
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
