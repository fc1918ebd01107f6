#include "commands/system.hpp"

#include "services/logger.hpp"

namespace tervia::commands {

namespace {

CommandResult get_logs(const CommandContext&) {
  ojson list = ojson::array();
  for (const auto& entry : LOGGER().get_logs()) list.push_back(entry.to_json());
  return list;
}

CommandResult clear_logs(const CommandContext&) {
  LOGGER().clear();
  return ojson();
}

}  // namespace

void register_system_commands(CommandRegistry& registry) {
  registry.add("get_logs", get_logs);
  registry.add("clear_logs", clear_logs);
}

}  // namespace tervia::commands
