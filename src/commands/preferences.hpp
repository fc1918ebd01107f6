#pragma once
#include "commands/registry.hpp"

namespace tervia::commands {

// `get_app_preferences` and `save_app_preferences` (which announces "settings-changed").
void register_preference_commands(CommandRegistry& registry);

}  // namespace tervia::commands
