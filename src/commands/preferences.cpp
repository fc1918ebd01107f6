#include "commands/preferences.hpp"

#include "services/hotkey/summon_key_grab.hpp"
#include "services/settings/settings_service.hpp"
#include "utils/try.hpp"

namespace tervia::commands {

namespace {

CommandResult get_app_preferences_command(const CommandContext& ctx) {
  return TRY(ctx.state->settings_service->get_app_preferences()).to_json();
}

CommandResult save_app_preferences_command(const CommandContext& ctx) {
  const auto preferences = TRY(ctx.args.required<AppPreferences>("preferences"));
  TRY(ctx.state->settings_service->save_app_preferences(preferences));
  // The switch on: the desktop may have let go of the key since the last attempt.
  if (preferences.hotkey_alt_space) hotkey::summon_key_grab().retry();
  // The rows and the switches stand even when the pages cannot be told.
  TRY(emit_event(ctx.shell, kSettingsChangedEvent, preferences));
  return ojson(nullptr);
}

}  // namespace

void register_preference_commands(CommandRegistry& registry) {
  registry.add("get_app_preferences", get_app_preferences_command);
  registry.add("save_app_preferences", save_app_preferences_command);
}

}  // namespace tervia::commands
