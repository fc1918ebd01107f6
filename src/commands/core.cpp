#include "commands/core.hpp"

#include "shell/shell.hpp"

namespace tervia::commands {

void register_core_commands(CommandRegistry& registry) {
  registry.add("get_startup_status", [](const CommandContext& ctx) -> CommandResult {
    return ctx.shell.startup_state().status().to_json();
  });
}

}  // namespace tervia::commands
