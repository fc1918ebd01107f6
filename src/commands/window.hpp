#pragma once
#include "commands/registry.hpp"

namespace tervia::commands {

// The window commands: pin flag, main window height, adaptive height, hide, settings and permission windows.
void register_window_commands(CommandRegistry& registry);

}  // namespace tervia::commands
