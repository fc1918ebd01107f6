// The page's command client and the backend's dispatcher agree on one list of command names:
// frontend/src/api/commands.json, which the front end's own tests check against its client.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "support/command_harness.hpp"
#include "utils/json.hpp"

using namespace tervia;
using namespace tervia::commands;

namespace {

std::vector<std::string> shared_command_names() {
  const std::string path = std::string(TERVIA_SOURCE_DIR) + "/frontend/src/api/commands.json";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  const auto contract = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> names;
  if (!contract.is_object() || !contract.contains("commands") || !contract["commands"].is_array()) {
    ADD_FAILURE() << path << " holds no \"commands\" list";
    return names;
  }
  for (const auto& name : contract["commands"]) names.push_back(name.get<std::string>());
  return names;
}

}  // namespace

TEST(CommandContract, TheTableHoldsExactlyTheSharedNames) {
  const auto names = shared_command_names();
  const std::set<std::string> shared(names.begin(), names.end());
  EXPECT_EQ(shared.size(), names.size()) << "a name is listed twice";
  std::set<std::string> table;
  for (const auto& spec : command_table()) table.emplace(spec.name);
  EXPECT_EQ(table, shared);
}

TEST(CommandContract, TheDispatcherRoutesEverySharedName) {
  auto registry = std::make_shared<CommandRegistry>();
  // Registering aborts for a name outside the table.
  for (const auto& name : shared_command_names())
    registry->add(name, [](const CommandContext& ctx) -> CommandResult { return ojson(ctx.command); });
  tervia::testing::CommandHarness h(std::move(registry));
  h.install_state();
  for (const auto& name : shared_command_names()) {
    const auto answer = h.shell.call(name);
    EXPECT_TRUE(answer.handled) << name;
    EXPECT_EQ(answer.value, ojson(name));
  }
  // The page's method names are not command names.
  EXPECT_FALSE(h.shell.call("getStartupStatus").handled);
}
