#pragma once
#include "commands/registry.hpp"

namespace tervia::commands {

// The desktop commands: logs, app information, accessibility, bundle path, privacy panes, window commands
// and developer mode.
void register_system_commands(CommandRegistry& registry);

}  // namespace tervia::commands
