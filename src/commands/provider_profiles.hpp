#pragma once
#include "commands/registry.hpp"

namespace tervia::commands {

// The translation profile commands: list, active status, create, update, delete (each change announced
// with "provider-config-changed"), connection test and model list.
void register_provider_profile_commands(CommandRegistry& registry);

}  // namespace tervia::commands
