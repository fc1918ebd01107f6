/*
 * Answers questions about the program itself (log, version, modes, permissions, location) and
 * opens folders or settings panels through the system opener. The location is worked out from the
 * running executable: `app_bundle_path` reads its link and `bundle_path_from_executable` climbs
 * from there, for both the path query and the reveal command. Only `get_app_info` and
 * `enable_dev_mode_command` touch `ctx.state`, matching their entries in the command table; the
 * other bodies must keep working without it.
 */
#include "commands/system.hpp"

#include <system_error>

#include "config/version.hpp"
#include "services/settings/dev_mode.hpp"
#include "services/hotkey/permission_watch.hpp"
#include "services/hotkey/summon_key_grab.hpp"
#include "services/logger.hpp"
#include "shell/shell.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia::commands {

namespace {

// The root needs its own check because `parent_path` of the root is the root again, so a climb
// would never notice that it ran out of levels.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

CommandResult get_logs(const CommandContext&) {
  ojson list = ojson::array();
  for (const auto& entry : LOGGER().get_logs()) list.push_back(entry.to_json());
  return list;
}

CommandResult clear_logs(const CommandContext&) {
  LOGGER().clear();
  return ojson();
}

CommandResult get_app_info(const CommandContext& ctx) {
  ojson info = ojson::object();
  info["version"] = std::string(kAppVersion);
  // The pointer is tested first, so a state without this flag reports false instead of being
  // dereferenced.
  info["dev_mode"] = ctx.state->dev_mode_enabled && ctx.state->dev_mode_enabled->get_or(false);
  // Whether Alt+Space is the program's own; null while no keyboard listener runs.
  const auto held = hotkey::summon_key_grab().held();
  info["alt_space_held"] = held ? ojson(*held) : ojson(nullptr);
  return info;
}

CommandResult check_accessibility(const CommandContext&) {
  return ojson(hotkey::check_accessibility_permission());
}

CommandResult get_app_bundle_path(const CommandContext&) { return ojson(TRY(app_bundle_path())); }

CommandResult reveal_app_in_finder(const CommandContext& ctx) {
  const std::filesystem::path path = TRY(app_bundle_path());
  // No file manager selects an item through xdg-open: the folder that holds the bundle is opened instead.
  const auto folder = parent_of(path).value_or(path);
  TRY(ctx.shell.open_with_system({folder.string()}));
  return ojson();
}

CommandResult open_privacy_panel(const CommandContext& ctx) {
  // A missing argument fails here with the parser's own error; an unknown panel name gets the
  // refusal below, which names the argument and the command but does not repeat the page's text.
  const auto panel = TRY(ctx.args.required<std::string>("panel"));
  // Only a known pane's fixed address reaches the opener; the page's text never does.
  const auto address = privacy_panel_address(panel);
  if (!address) {
    return unexpected("invalid args `panel` for command `" + ctx.args.command() + "`: unknown privacy panel");
  }
  TRY(ctx.shell.open_with_system({std::string(*address)}));
  return ojson();
}

CommandResult enable_dev_mode_command(const CommandContext& ctx) {
  TRY(enable_dev_mode(ctx.shell, *ctx.state));
  return ojson();
}

}  // namespace

// Drops the file name and two folders: /opt/X/Contents/MacOS/app gives /opt/X. A path that is too
// short fails instead of stopping at the root: /bin/app climbs to /bin, then to /, and the third
// step returns the error.
Expected<std::filesystem::path, std::string> bundle_path_from_executable(const std::filesystem::path& executable) {
  std::filesystem::path p = executable;
  for (int level = 0; level < 3; ++level) {
    auto up = parent_of(p);
    if (!up) return unexpected(std::string(kBundlePathUnknown));
    p = std::move(*up);
  }
  return p;
}

Expected<std::string, std::string> app_bundle_path() {
  std::error_code ec;
  // The kernel's link gives an absolute path whatever the working directory or the start command
  // was. The `error_code` form turns a failed read into an error text instead of an exception.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(ec.message());
  const auto bundle = TRY(bundle_path_from_executable(exe));
  // Linux file names may hold any bytes, but the reply is JSON and must be valid UTF-8.
  return utf8_lossy(bundle.native(), Utf8Replacement::EachByte);
}

// Matches exactly and by case: "files" has an address, while "Files" or an empty name has none. A
// new panel has to be added here before `open_privacy_panel` will accept it.
std::optional<std::string_view> privacy_panel_address(std::string_view panel) {
  if (panel == "accessibility")
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  if (panel == "files") return "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  if (panel == "screen_recording")
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenRecording";
  if (panel == "input_monitoring")
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
  return std::nullopt;
}

void register_system_commands(CommandRegistry& registry) {
  registry.add("get_logs", get_logs);
  registry.add("clear_logs", clear_logs);
  registry.add("get_app_info", get_app_info);
  registry.add("check_accessibility", check_accessibility);
  registry.add("get_app_bundle_path", get_app_bundle_path);
  registry.add("reveal_app_in_finder", reveal_app_in_finder);
  registry.add("open_privacy_panel", open_privacy_panel);
  registry.add("enable_dev_mode", enable_dev_mode_command);
}

}  // namespace tervia::commands
