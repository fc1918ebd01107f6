/*
 * Lists, updates and tests the speech provider profiles and lists their models, all through the
 * settings service. Only the update sends an event, and it does so after the service call has
 * succeeded. The bodies use `ctx.state` unchecked, relying on the command table marking each of
 * them as needing `AppState`.
 */
#include "commands/speech_profiles.hpp"

#include "services/settings/settings_service.hpp"
#include "utils/try.hpp"

namespace tervia::commands {

namespace {

CommandResult list_speech_provider_profiles_command(const CommandContext& ctx) {
  const auto profiles = TRY(ctx.state->settings_service->list_speech_provider_profiles());
  // No profiles gives an empty array, not null.
  ojson out = ojson::array();
  for (const auto& p : profiles) out.push_back(p.to_json());
  return out;
}

CommandResult update_speech_provider_profile_command(const CommandContext& ctx) {
  auto update = TRY(ctx.args.required<SpeechProviderUpdate>("update"));
  // Announced after the profile lock was released; the change stands even when the announcement fails.
  TRY(ctx.state->settings_service->update_speech_provider_profile(std::move(update)));
  // Reached only after a successful update, so a refused one sends no event. If sending fails, the
  // page gets that error although the new settings are stored.
  TRY(emit_event(ctx.shell, kSpeechProviderConfigChangedEvent));
  return ojson(nullptr);
}

CommandResult test_speech_provider_profile_command(const CommandContext& ctx) {
  // This request type, like the one for listing models, is shared with the translation profile
  // commands, so changing its fields affects both areas.
  const auto request = TRY(ctx.args.required<ProviderTestRequest>("request"));
  return TRY(ctx.state->settings_service->test_speech_provider_profile(request)).to_json();
}

CommandResult list_speech_provider_models_command(const CommandContext& ctx) {
  const auto request = TRY(ctx.args.required<ProviderModelsRequest>("request"));
  return TRY(ctx.state->settings_service->list_speech_provider_models(request)).to_json();
}

}  // namespace

void register_speech_profile_commands(CommandRegistry& registry) {
  registry.add("list_speech_provider_profiles", list_speech_provider_profiles_command);
  registry.add("update_speech_provider_profile", update_speech_provider_profile_command);
  registry.add("test_speech_provider_profile", test_speech_provider_profile_command);
  registry.add("list_speech_provider_models", list_speech_provider_models_command);
}

}  // namespace tervia::commands
