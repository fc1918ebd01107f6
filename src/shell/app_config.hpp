#pragma once
// The application configuration compiled into the program (app.config.json, embedded at build time) and
// the application context that the shell is built from. Nothing here reads a file or the environment.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_files.hpp"
#include "shell/semver.hpp"
#include "utils/expected.hpp"

namespace tervia::shell {

struct WindowDefinition {
  std::string label;
  std::string url;  // relative to the page files: "index.html#/<label>"
  std::string title;
  double width = 0;  // logical pixels
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool create = true;
  bool visible = false;
  bool focus = true;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool shadow = true;
  bool center = false;
  bool drag_drop_enabled = true;
  std::string title_bar_style;
  std::optional<std::string> theme;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppOptions {
  bool private_window_api = true;
  bool global_page_interface = false;
  bool freeze_prototype = false;
  bool local_file_protocol = false;
  std::string message_isolation = "none";
  bool shell_csp_additions = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file; empty when the build configured none
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  std::vector<CspDirective> csp;
  AppOptions options;
  std::string frontend_dist;
  std::string dev_url;
  bool bundle_active = true;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;

  // The directives joined by "; ", each as its name and its sources separated by blanks.
  std::string csp_text() const;
  const WindowDefinition* window(std::string_view label) const;
};

// Which windows may call each of the shell's own commands, and where the link opener may send addresses.
class WindowPermissionTable {
 public:
  enum class Verdict { Allowed, NotAllowed };

  void grant(const std::string& command, const std::string& window_pattern);
  void allow_opener_pattern(std::string pattern) { opener_allow_.push_back(std::move(pattern)); }
  void deny_opener_pattern(std::string pattern) { opener_deny_.push_back(std::move(pattern)); }

  // Only pages of our own scheme are ever granted anything: the caller checks the origin first.
  Verdict check(std::string_view command, std::string_view window_label) const;
  bool opener_allows(std::string_view url) const;
  std::size_t command_count() const { return grants_.size(); }
  std::vector<std::string> windows_of(std::string_view command) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;
  std::vector<std::string> opener_allow_;
  std::vector<std::string> opener_deny_;
};

// "*" matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
};

struct WindowIcon {
  std::uint32_t width = 32;
  std::uint32_t height = 32;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, straight alpha
};

struct AppContext {
  AppConfiguration config;
  std::shared_ptr<const PageFileStore> pages;
  WindowIcon default_icon;
  PackageInfo package;
  WindowPermissionTable permissions;
};

// The embedded app.config.json text (generated at build time).
std::string_view embedded_app_config_json();

// Reads a configuration text; fails with a description of the first problem.
Expected<AppConfiguration, std::string> parse_app_configuration(std::string_view json_text);
Expected<WindowPermissionTable, std::string> parse_permission_table(std::string_view json_text);

// The application icon at small size, painted into 32 x 32 RGBA pixels.
WindowIcon default_window_icon();

// Joins the embedded configuration, the page store and the icon into the context the shell consumes.
// Meant to run on the 8 MiB context thread; a failure there ends the process with exit code 101.
Expected<AppContext, std::string> build_app_context(std::shared_ptr<const PageFileStore> pages);

}  // namespace tervia::shell
