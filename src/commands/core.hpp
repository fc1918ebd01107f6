#pragma once
#include "commands/registry.hpp"

namespace tervia::commands {

// get_startup_status.
void register_core_commands(CommandRegistry& registry);

}  // namespace tervia::commands
