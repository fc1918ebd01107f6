#include "commands/speech_profiles.hpp"

#include "services/settings/settings_service.hpp"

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

CommandResult test_speech_provider_profile_command(const CommandContext& ctx) {
  auto request = ctx.args.required<ProviderTestRequest>("request");
  if (!request) return fail(std::move(request).error());
  auto reply = ctx.state->settings_service->test_speech_provider_profile(*request);
  if (!reply) return fail(std::move(reply).error());
  return reply->to_json();
}

CommandResult list_speech_provider_models_command(const CommandContext& ctx) {
  auto request = ctx.args.required<ProviderModelsRequest>("request");
  if (!request) return fail(std::move(request).error());
  auto reply = ctx.state->settings_service->list_speech_provider_models(*request);
  if (!reply) return fail(std::move(reply).error());
  return reply->to_json();
}

}  // namespace

void register_speech_profile_commands(CommandRegistry& registry) {
  registry.add("list_speech_provider_profiles", list_speech_provider_profiles_command);
  registry.add("update_speech_provider_profile", update_speech_provider_profile_command);
  registry.add("test_speech_provider_profile", test_speech_provider_profile_command);
  registry.add("list_speech_provider_models", list_speech_provider_models_command);
}

}  // namespace tervia::commands
