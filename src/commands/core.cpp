/*
 * Registers the start-up status body, which reads only `ctx.startup` and so needs no application
 * state.
 */
#include "commands/core.hpp"

namespace tervia::commands {

void register_core_commands(CommandRegistry& registry) {
  registry.add("get_startup_status", [](const CommandContext& ctx) -> CommandResult {
    return ctx.startup.status().to_json();
  });
}

}  // namespace tervia::commands
