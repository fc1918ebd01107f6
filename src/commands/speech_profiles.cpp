#include "commands/speech_profiles.hpp"

#include "services/settings_service.hpp"

namespace tervia::commands {

namespace {

CommandResult list_speech_provider_profiles_command(const CommandContext& ctx) {
  auto profiles = ctx.state->settings_service->list_speech_provider_profiles();
  if (!profiles) return fail(std::move(profiles).error());
  ojson out = ojson::array();
  for (const auto& p : *profiles) out.push_back(p.to_json());
  return out;
}

CommandResult update_speech_provider_profile_command(const CommandContext& ctx) {
  auto update = ctx.args.required<SpeechProviderUpdate>("update");
  if (!update) return fail(std::move(update).error());
  // Announced after the profile lock was released; the change stands even when the announcement fails.
  if (auto saved = ctx.state->settings_service->update_speech_provider_profile(std::move(*update)); !saved)
    return fail(std::move(saved).error());
  if (auto emitted = emit_event(ctx.shell, kSpeechProviderConfigChangedEvent); !emitted)
    return fail(std::move(emitted).error());
  return ojson(nullptr);
}

}  // namespace

void register_speech_profile_commands(CommandRegistry& registry) {
  registry.add("list_speech_provider_profiles", list_speech_provider_profiles_command);
  registry.add("update_speech_provider_profile", update_speech_provider_profile_command);
}

}  // namespace tervia::commands
