#pragma once
#include "commands/registry.hpp"

namespace tervia::commands {

// The history commands: a page of entries (newest first), the count and size, deleting one entry, clearing.
void register_history_commands(CommandRegistry& registry);

}  // namespace tervia::commands
