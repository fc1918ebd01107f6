/*
 * Builds the command registry by passing one fresh object through each area's registration
 * function, then returns it as a pointer to const, so holders can look bodies up but not add any.
 * The calls may stand in any order, because a name registered twice aborts instead of replacing
 * the earlier body.
 */
#include "commands/all.hpp"

#include "commands/core.hpp"
#include "commands/history.hpp"
#include "commands/preferences.hpp"
#include "commands/provider_profiles.hpp"
#include "commands/speech.hpp"
#include "commands/speech_profiles.hpp"
#include "commands/system.hpp"
#include "commands/translation.hpp"
#include "commands/window.hpp"

namespace tervia::commands {

std::shared_ptr<const CommandRegistry> build_command_registry() {
  auto registry = std::make_shared<CommandRegistry>();
  // One line per area; each function lives beside its bodies.
  register_core_commands(*registry);
  register_system_commands(*registry);
  register_window_commands(*registry);
  register_translation_commands(*registry);
  register_speech_commands(*registry);
  register_preference_commands(*registry);
  register_provider_profile_commands(*registry);
  register_speech_profile_commands(*registry);
  register_history_commands(*registry);
  return registry;
}

}  // namespace tervia::commands
