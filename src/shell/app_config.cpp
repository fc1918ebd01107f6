/*
 * Turns the embedded JSON text into the typed configuration, the window permission table and the
 * application context. `build_app_context` parses the same text twice, once for each result, then
 * adds the version, the page store and an icon painted in code. Required keys fail with a message,
 * while optional ones fall back to defaults; exceptions from the JSON library are caught in the
 * parsers and become error strings. At run time the permission table answers from glob patterns
 * and refuses whatever no pattern grants.
 */
#include "shell/app_config.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

#include "utils/json.hpp"
#include "utils/try.hpp"

namespace tervia::shell {
namespace {

// For required keys: a missing key and a value of the wrong type give different messages, both
// naming the key.
template <class T>
Expected<T, std::string> field(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return unexpected(std::string("missing key ") + key);
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return unexpected(std::string("invalid value for ") + key);
  }
}

// For optional keys: a missing key, a null and a value of the wrong type all give the fallback
// without an error. T is deduced from the fallback, so string callers name it explicitly; a
// literal would deduce a character pointer.
template <class T>
T field_or(const ojson& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// Anything but a JSON number counts as not set, so "800" in quotes gives no limit.
std::optional<double> optional_number(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Label, url, width and height are required, and the first one that fails ends the parse. The
// fallbacks below replace the struct's initial values: a window without "resizable" becomes true
// here, though WindowDefinition starts with false.
Expected<WindowDefinition, std::string> parse_window(const ojson& w) {
  WindowDefinition d;
  d.label = TRY(field<std::string>(w, "label"));
  d.url = TRY(field<std::string>(w, "url"));
  d.width = TRY(field<double>(w, "width"));
  d.height = TRY(field<double>(w, "height"));
  d.title = field_or<std::string>(w, "title", "");
  d.min_width = optional_number(w, "minWidth");
  d.min_height = optional_number(w, "minHeight");
  d.create = field_or(w, "create", true);
  d.visible = field_or(w, "visible", false);
  d.focus = field_or(w, "focus", true);
  d.resizable = field_or(w, "resizable", true);
  d.maximizable = field_or(w, "maximizable", true);
  d.minimizable = field_or(w, "minimizable", true);
  d.closable = field_or(w, "closable", true);
  d.decorations = field_or(w, "decorations", true);
  d.transparent = field_or(w, "transparent", false);
  d.always_on_top = field_or(w, "alwaysOnTop", false);
  d.shadow = field_or(w, "shadow", true);
  d.center = field_or(w, "center", false);
  d.drag_drop_enabled = field_or(w, "dragDropEnabled", true);
  d.title_bar_style = field_or<std::string>(w, "titleBarStyle", "Visible");
  if (auto it = w.find("theme"); it != w.end() && it->is_string()) d.theme = it->get<std::string>();
  return d;
}

Expected<void, std::string> check_url(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  // Released before the result is examined, so both outcomes free the handle.
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return unexpected("invalid development address " + url);
  return {};
}

}  // namespace

std::string AppConfiguration::csp_text() const {
  std::string text;
  for (const auto& d : csp) {
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const auto& s : d.sources) text += " " + s;
  }
  return text;
}

// The pointer refers into `windows` and is valid only while that vector is unchanged. With
// duplicate labels the first one wins; an unknown label gives null.
const WindowDefinition* AppConfiguration::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Must match the whole text, with case respected; an empty pattern matches only an empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking to the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" swallow one more character and retries from just after it. For "a*c" on
      // "abcc", the "*" first takes nothing, then "b", then "bc", and the final "c" completes the
      // match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text was too short: "ab" on "a" stops with p at 1 and fails.
  return p == pattern.size();
}

// Repeated grants of one pattern are stored once, so configuration groups may overlap.
void WindowPermissionTable::grant(const std::string& command, const std::string& window_pattern) {
  auto& windows = grants_[command];
  if (std::find(windows.begin(), windows.end(), window_pattern) == windows.end()) windows.push_back(window_pattern);
}

// A command that was never granted is refused just like a window that no pattern matches. The
// map's transparent comparator lets the lookup use the view without building a string.
WindowPermissionTable::Verdict WindowPermissionTable::check(std::string_view command,
                                                            std::string_view window_label) const {
  auto it = grants_.find(command);
  if (it == grants_.end()) return Verdict::NotAllowed;
  for (const auto& pattern : it->second) {
    if (glob_match(pattern, window_label)) return Verdict::Allowed;
  }
  return Verdict::NotAllowed;
}

std::vector<std::string> WindowPermissionTable::windows_of(std::string_view command) const {
  auto it = grants_.find(command);
  return it == grants_.end() ? std::vector<std::string>{} : it->second;
}

// Deny patterns are tried first, so a deny overrides any allow, and an address that matches
// neither list is refused. Only the address has its scheme lowered, so patterns must spell theirs
// in lower case to match.
bool WindowPermissionTable::opener_allows(std::string_view url) const {
  // Schemes compare without case ("HTTPS://x" is an https address); the rest compares exactly.
  std::string normalized(url);
  if (auto colon = normalized.find(':'); colon != std::string::npos) {
    for (size_t i = 0; i < colon; ++i) normalized[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(normalized[i])));
  }
  for (const auto& p : opener_deny_) {
    if (glob_match(p, normalized)) return false;
  }
  for (const auto& p : opener_allow_) {
    if (glob_match(p, normalized)) return true;
  }
  return false;
}

// Keys read with `at` are required: a missing one throws, and the catch at the end turns that into
// an error, so a half-filled configuration is never returned.
Expected<AppConfiguration, std::string> parse_app_configuration(std::string_view json_text) {
  auto parsed = parse_ojson(json_text);
  if (!parsed || !parsed->is_object()) return unexpected(std::string("configuration is not a JSON object"));
  const ojson& root = *parsed;
  try {
    AppConfiguration c;
    c.product_name = root.at("productName").get<std::string>();
    c.version = root.at("version").get<std::string>();
    c.identifier = root.at("identifier").get<std::string>();
    const ojson& app = root.at("app");
    for (const auto& w : app.at("windows")) {
      auto def = parse_window(w);
      if (!def) return unexpected("window: " + def.error());
      c.windows.push_back(std::move(*def));
    }
    const ojson& security = app.at("security");
    for (const auto& [name, sources] : security.at("csp").items()) {
      CspDirective d{name, {}};
      for (const auto& s : sources) d.sources.push_back(s.get<std::string>());
      c.csp.push_back(std::move(d));
    }
    c.options.private_window_api = field_or(app, "privateWindowApi", true);
    c.options.global_page_interface = field_or(app, "globalPageInterface", false);
    c.options.freeze_prototype = field_or(security, "freezePrototype", false);
    // The whole section may be absent; the option then keeps its initial false.
    if (auto it = security.find("localFileProtocol"); it != security.end()) {
      c.options.local_file_protocol = field_or(*it, "enable", false);
    }
    c.options.message_isolation = field_or<std::string>(security, "messageIsolation", "none");
    c.options.shell_csp_additions = field_or(security, "shellCspAdditions", true);
    const ojson& build = root.at("build");
    c.frontend_dist = field_or<std::string>(build, "frontendDist", "");
    c.dev_url = field_or<std::string>(build, "devUrl", "");
    // An empty address means none is configured and skips the check; otherwise a malformed one
    // fails the whole configuration.
    if (!c.dev_url.empty()) {
      if (auto ok = check_url(c.dev_url); !ok) return unexpected(ok.error());
    }
    const ojson& bundle = root.at("bundle");
    c.bundle_active = field_or(bundle, "active", true);
    for (const auto& icon : bundle.at("icon")) c.bundle_icons.push_back(icon.get<std::string>());
    const ojson& updater = root.at("plugins").at("updater");
    for (const auto& e : updater.at("endpoints")) c.updater.endpoints.push_back(e.get<std::string>());
    c.updater.pubkey = updater.at("pubkey").get<std::string>();
    return c;
  } catch (const std::exception& e) {
    return unexpected(std::string("invalid configuration: ") + e.what());
  }
}

Expected<WindowPermissionTable, std::string> parse_permission_table(std::string_view json_text) {
  auto parsed = parse_ojson(json_text);
  if (!parsed) return unexpected(std::string("configuration is not JSON"));
  try {
    WindowPermissionTable table;
    const ojson& security = parsed->at("app").at("security");
    for (const auto& group : security.at("permissions")) {
      for (const auto& command : group.at("commands")) {
        // Every command of a group is granted to every window pattern of that group: two commands
        // and three patterns make six grants.
        for (const auto& window : group.at("windows")) table.grant(command.get<std::string>(), window.get<std::string>());
      }
    }
    // Without this section both lists stay empty, and `opener_allows` then refuses every address.
    if (auto it = security.find("openerScope"); it != security.end()) {
      for (const auto& p : it->value("allow", ojson::array())) table.allow_opener_pattern(p.get<std::string>());
      for (const auto& p : it->value("deny", ojson::array())) table.deny_opener_pattern(p.get<std::string>());
    }
    return table;
  } catch (const std::exception& e) {
    return unexpected(std::string("invalid permissions: ") + e.what());
  }
}

WindowIcon default_window_icon() {
  // Navy rounded square, blue corner bracket top left, cyan bracket bottom right, golden sparkle in the
  // middle; 4x4 supersampling for smooth edges.
  struct Rgb {
    double r, g, b;
  };
  const Rgb navy{15, 27, 61}, blue{59, 130, 246}, cyan{34, 211, 238}, gold{251, 191, 36};
  // Measures the distance to the nearest point of the square shrunk by the radius, which rounds
  // only the corners. At (1, 1) that point is (7.5, 7.5), about 9.2 away and so outside; at (16,
  // 1) it is 6.5 away and inside.
  auto in_round_rect = [](double x, double y) {
    const double r = 7, lo = 0.5, hi = 31.5;
    double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
    return x >= lo && x <= hi && y >= lo && y <= hi && std::hypot(x - cx, y - cy) <= r;
  };
  auto in_box = [](double x, double y, double x0, double y0, double x1, double y1) {
    return x >= x0 && x <= x1 && y >= y0 && y <= y1;
  };
  auto in_top_left = [&](double x, double y) {
    return in_box(x, y, 6.5, 6.5, 15, 9) || in_box(x, y, 6.5, 6.5, 9, 15);
  };
  auto in_bottom_right = [&](double x, double y) {
    return in_box(x, y, 17, 23, 25.5, 25.5) || in_box(x, y, 23, 17, 25.5, 25.5);
  };
  // A four-pointed star with inward-curving sides: it reaches 5.5 pixels from the centre along the
  // axes but only 1.375 in each direction along the diagonals.
  auto in_sparkle = [](double x, double y) {
    double dx = std::abs(x - 16), dy = std::abs(y - 16);
    return std::sqrt(dx) + std::sqrt(dy) <= std::sqrt(5.5);
  };

  WindowIcon icon;
  icon.rgba.resize(32 * 32 * 4);
  for (int py = 0; py < 32; ++py) {
    for (int px = 0; px < 32; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit at the centres of a 4 by 4 grid inside the pixel, at offsets 0.125, 0.375,
          // 0.625 and 0.875.
          double x = px + (sx + 0.5) / 4, y = py + (sy + 0.5) / 4;
          if (!in_round_rect(x, y)) continue;
          Rgb c = navy;
          if (in_sparkle(x, y)) c = gold;
          else if (in_top_left(x, y)) c = blue;
          else if (in_bottom_right(x, y)) c = cyan;
          r += c.r;
          g += c.g;
          b += c.b;
          a += 1;
        }
      }
      auto* p = &icon.rgba[(py * 32 + px) * 4];
      // Colours are averaged over the covered samples only, which straight alpha needs; dividing
      // by 16 would darken the edges. An uncovered pixel keeps the zeros from the resize and
      // avoids a division by zero.
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(std::lround(r / a));
        p[1] = static_cast<std::uint8_t>(std::lround(g / a));
        p[2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      // Coverage becomes alpha: 8 of 16 samples give 127.5, rounded to 128.
      p[3] = static_cast<std::uint8_t>(std::lround(a / 16 * 255));
    }
  }
  return icon;
}

Expected<AppContext, std::string> build_app_context(std::shared_ptr<const PageFileStore> pages) {
  auto config = TRY(parse_app_configuration(embedded_app_config_json()));
  auto permissions = TRY(parse_permission_table(embedded_app_config_json()));
  auto version = SemVer::parse(config.version);
  if (!version) return unexpected("invalid version " + config.version);
  AppContext ctx;
  // Has to come before the next line, which moves `config` away along with the product name copied
  // here.
  ctx.package = PackageInfo{config.product_name, *version};
  ctx.config = std::move(config);
  ctx.pages = std::move(pages);
  ctx.default_icon = default_window_icon();
  ctx.permissions = std::move(permissions);
  return ctx;
}

}  // namespace tervia::shell
