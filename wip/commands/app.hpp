#pragma once
// The commands of the settings pages: preferences, translation and speech profiles, history.
#include "commands/registry.hpp"

namespace tervia::commands {

void register_app_commands(CommandRegistry& registry);

}  // namespace tervia::commands
