#pragma once
// The program's command table and the bodies registered for it.
//
// Every command the pages may call is listed once in `command_table()`, with where it runs and whether it
// needs `AppState`. Each area registers its bodies from its own file through one registration function
// (see commands/all.cpp); a name in the table without a body is answered as unknown by the shell.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "services/application.hpp"
#include "utils/args.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {
namespace shell { class Shell; }

namespace commands {

enum class Runs { Sync, Async };

struct CommandSpec {
  std::string_view name;
  Runs runs;
  bool needs_app_state;
};

// All 37 commands, in a fixed order.
std::span<const CommandSpec> command_table();
// The entry for an exact (case-sensitive) name; none for any other name.
const CommandSpec* find_command(std::string_view name);

// A body's failure: plain text (sent as a JSON string) or an `AppError` (sent as its JSON object).
using CommandError = std::variant<std::string, AppError>;
using CommandResult = Expected<ojson, CommandError>;

// What a body receives. `state` is set for every command that needs `AppState` (the dispatcher refuses
// the call before the body runs when it is missing), and for the others whenever it is installed.
struct CommandContext {
  shell::Shell& shell;
  const std::string& command;
  const std::string& window_label;  // the calling window, from the shell side of the call
  const CommandArgs& args;
  const StartupState& startup;      // the start-up status, readable before any state exists
  std::shared_ptr<const AppState> state;
};

using CommandBody = std::function<CommandResult(const CommandContext&)>;

// Converts a plain-text or AppError failure of a helper into the command's failure.
inline Unexpected<CommandError> fail(std::string text) { return Unexpected<CommandError>{std::move(text)}; }
inline Unexpected<CommandError> fail(AppError error) { return Unexpected<CommandError>{std::move(error)}; }

// The JSON an error is sent as.
ojson error_to_json(const CommandError& error);

class CommandRegistry {
 public:
  // Registers the body of a command of the table. Registering a name outside the table, or a name twice,
  // is a programming error and aborts.
  void add(std::string_view name, CommandBody body);
  // The body of a name, or null when none is registered.
  const CommandBody* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

 private:
  std::unordered_map<std::string, CommandBody> bodies_;
};

}  // namespace commands
}  // namespace tervia
