#include "commands/preferences.hpp"

#include "services/settings/settings_service.hpp"

namespace tervia::commands {

namespace {

CommandResult get_app_preferences_command(const CommandContext& ctx) {
  auto preferences = ctx.state->settings_service->get_app_preferences();
  if (!preferences) return fail(std::move(preferences).error());
  return preferences->to_json();
}

CommandResult save_app_preferences_command(const CommandContext& ctx) {
  auto preferences = ctx.args.required<AppPreferences>("preferences");
  if (!preferences) return fail(std::move(preferences).error());
  if (auto saved = ctx.state->settings_service->save_app_preferences(*preferences); !saved)
    return fail(std::move(saved).error());
  // The rows and the switches stand even when the pages cannot be told.
  if (auto emitted = emit_event(ctx.shell, kSettingsChangedEvent, *preferences); !emitted)
    return fail(std::move(emitted).error());
  return ojson(nullptr);
}

}  // namespace

void register_preference_commands(CommandRegistry& registry) {
  registry.add("get_app_preferences", get_app_preferences_command);
  registry.add("save_app_preferences", save_app_preferences_command);
}

}  // namespace tervia::commands
