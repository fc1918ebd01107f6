#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "utils/expected.hpp"

namespace tervia::commands {

// The desktop's system commands: logs, app information, accessibility, bundle path, privacy panes, reveal,
// and developer mode.
void register_system_commands(CommandRegistry& registry);

inline constexpr std::string_view kBundlePathUnknown = "无法定位应用路径";

// The application bundle of an executable: three levels up (on Linux the AppDir of usr/bin/<program>).
Expected<std::filesystem::path, std::string> bundle_path_from_executable(const std::filesystem::path& executable);

// The bundle path of the running program, as text (invalid UTF-8 replaced).
Expected<std::string, std::string> app_bundle_path();

// The address handed to the opener for a privacy pane (exact, case-sensitive); none for any other name.
std::optional<std::string_view> privacy_panel_address(std::string_view panel);

}  // namespace tervia::commands
