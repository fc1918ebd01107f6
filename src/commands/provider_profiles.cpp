/*
 * Puts the translation provider profiles of the settings service within reach of the pages. The
 * reading, testing and model-listing bodies reply with the service's result, while create, update
 * and delete pass theirs through `announce`, which sends the change event and replies null. A new
 * body that stores a change should end in `announce` too, or open pages are not told.
 */
#include "commands/provider_profiles.hpp"

#include "services/settings/settings_service.hpp"
#include "utils/try.hpp"

namespace tervia::commands {

namespace {

// Dereferences the state without a check: every command registered here is marked in the command
// table as needing `AppState`, so the dispatcher has already refused the call when it is missing.
const SettingsService& settings(const CommandContext& ctx) { return *ctx.state->settings_service; }

// A stored change is announced after the profile lock was released (the service call has returned); the
// change stands even when the announcement fails.
CommandResult announce(const CommandContext& ctx, Expected<void, AppError> changed) {
  // A failed change returns here, before the event, so pages hear only of changes that were
  // stored.
  TRY(std::move(changed));
  // A failure here becomes the command's answer, so an error reply does not prove that nothing was
  // stored.
  TRY(emit_event(ctx.shell, kProviderConfigChangedEvent));
  return ojson(nullptr);
}

CommandResult list_provider_profiles_command(const CommandContext& ctx) {
  const auto profiles = TRY(settings(ctx).list_provider_profiles());
  // Starting from an explicit array makes an empty list reach the page as [] and not as null.
  ojson out = ojson::array();
  for (const auto& p : profiles) out.push_back(p.to_json());
  return out;
}

CommandResult get_active_provider_status_command(const CommandContext& ctx) {
  return TRY(settings(ctx).get_active_provider_status()).to_json();
}

CommandResult create_provider_profile_command(const CommandContext& ctx) {
  auto update = TRY(ctx.args.required<ProviderUpdate>("update"));
  return announce(ctx, settings(ctx).create_provider_profile(std::move(update)));
}

CommandResult update_provider_profile_command(const CommandContext& ctx) {
  auto update = TRY(ctx.args.required<ProviderUpdate>("update"));
  return announce(ctx, settings(ctx).update_provider_profile(std::move(update)));
}

CommandResult delete_provider_profile_command(const CommandContext& ctx) {
  const std::string id = TRY(ctx.args.required<std::string>("id"));
  return announce(ctx, settings(ctx).delete_provider_profile(id));
}

CommandResult test_provider_profile_command(const CommandContext& ctx) {
  // The request comes whole from the page, and no event follows, since `announce` is kept for
  // stored changes.
  const auto request = TRY(ctx.args.required<ProviderTestRequest>("request"));
  return TRY(settings(ctx).test_provider_profile(request)).to_json();
}

CommandResult list_provider_models_command(const CommandContext& ctx) {
  const auto request = TRY(ctx.args.required<ProviderModelsRequest>("request"));
  return TRY(settings(ctx).list_provider_models(request)).to_json();
}

}  // namespace

void register_provider_profile_commands(CommandRegistry& registry) {
  registry.add("list_provider_profiles", list_provider_profiles_command);
  registry.add("get_active_provider_status", get_active_provider_status_command);
  registry.add("create_provider_profile", create_provider_profile_command);
  registry.add("update_provider_profile", update_provider_profile_command);
  registry.add("delete_provider_profile", delete_provider_profile_command);
  registry.add("test_provider_profile", test_provider_profile_command);
  registry.add("list_provider_models", list_provider_models_command);
}

}  // namespace tervia::commands
