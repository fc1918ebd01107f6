/*
 * Registers the commands behind the settings pages, each a small function that turns JSON
 * arguments into a call and its result back into JSON. Preference and profile commands go to the
 * settings service, history commands straight to the repository on the shared pool. A command
 * stops at its first failure and returns that error. Commands that save or change preferences or
 * profiles also emit an event after the change succeeded, so listeners do not hear of a change
 * that failed.
 */
#include "commands/app.hpp"

#include <algorithm>

#include "repositories/history.hpp"
#include "services/settings_service.hpp"
#include "shell/shell.hpp"

namespace tervia::commands {

namespace {

// Returns a reference into the shared state, not a copy, so it is meant for use within the running
// command. The state and its service must be set before a command runs.
const SettingsService& settings(const CommandContext& ctx) { return *ctx.state->settings_service; }

template <class T>
ojson list_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as []; a default ojson would be
  // null.
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// Runs a profile change, then announces it (after the profile lock was released inside the change).
CommandResult change_then_emit(const CommandContext& ctx, const Expected<void, AppError>& changed,
                               std::string_view event) {
  // The change has already run by the time this function is entered, because its result is the
  // argument. A failed change returns here and emits nothing.
  if (!changed) return fail(changed.error());
  // An error from here means the announcement failed, not the change: the profile stays changed,
  // so a caller must not read it as nothing having happened.
  if (auto emitted = emit_event(ctx.shell, event); !emitted) return fail(emitted.error());
  return ojson(nullptr);
}

// The body of a command with one record argument.
template <class T, class F>
CommandBody with_arg(std::string_view key, F fn) {
  // The lambda copies the string_view, not its text, so the key must outlive the registered
  // command. The string literals passed in this file do.
  return [key, fn](const CommandContext& ctx) -> CommandResult {
    auto arg = ctx.args.required<T>(key);
    // A missing or unreadable argument ends the command here, before fn runs, so the bodies below
    // can rely on a parsed record.
    if (!arg) return fail(std::move(arg).error());
    return fn(ctx, std::move(*arg));
  };
}

}  // namespace

// The names and argument keys given here are what callers have to send, so renaming one means
// changing its callers too.
void register_app_commands(CommandRegistry& registry) {
  // Preferences.
  registry.add("get_app_preferences", [](const CommandContext& ctx) -> CommandResult {
    auto prefs = settings(ctx).get_app_preferences();
    if (!prefs) return fail(std::move(prefs).error());
    return prefs->to_json();
  });
  registry.add("save_app_preferences",
               with_arg<AppPreferences>("preferences", [](const CommandContext& ctx, AppPreferences prefs) -> CommandResult {
                 // Saving comes first so that listeners are told only of stored preferences. This
                 // does not use change_then_emit because the event carries the new preferences as
                 // its payload, which that helper has no parameter for.
                 if (auto saved = settings(ctx).save_app_preferences(prefs); !saved) return fail(saved.error());
                 if (auto emitted = emit_event(ctx.shell, "settings-changed", prefs); !emitted)
                   return fail(emitted.error());
                 return ojson(nullptr);
               }));

  // Translation profiles.
  registry.add("list_provider_profiles", [](const CommandContext& ctx) -> CommandResult {
    auto profiles = settings(ctx).list_provider_profiles();
    if (!profiles) return fail(std::move(profiles).error());
    return list_json(*profiles);
  });
  registry.add("get_active_provider_status", [](const CommandContext& ctx) -> CommandResult {
    auto status = settings(ctx).get_active_provider_status();
    if (!status) return fail(std::move(status).error());
    return status->to_json();
  });
  registry.add("create_provider_profile",
               with_arg<ProviderUpdate>("update", [](const CommandContext& ctx, ProviderUpdate u) -> CommandResult {
                 // The record is moved into the service, so u must not be read after this call.
                 return change_then_emit(ctx, settings(ctx).create_provider_profile(std::move(u)),
                                         "provider-config-changed");
               }));
  registry.add("update_provider_profile",
               with_arg<ProviderUpdate>("update", [](const CommandContext& ctx, ProviderUpdate u) -> CommandResult {
                 return change_then_emit(ctx, settings(ctx).update_provider_profile(std::move(u)),
                                         "provider-config-changed");
               }));
  registry.add("delete_provider_profile",
               with_arg<std::string>("id", [](const CommandContext& ctx, std::string id) -> CommandResult {
                 return change_then_emit(ctx, settings(ctx).delete_provider_profile(id), "provider-config-changed");
               }));
  registry.add("test_provider_profile",
               with_arg<ProviderTestRequest>("request", [](const CommandContext& ctx, ProviderTestRequest r) -> CommandResult {
                 // The reply goes straight back to the caller and no event is emitted, unlike in
                 // the create, update and delete commands above.
                 auto reply = settings(ctx).test_provider_profile(r);
                 if (!reply) return fail(std::move(reply).error());
                 return reply->to_json();
               }));
  registry.add("list_provider_models",
               with_arg<ProviderModelsRequest>("request", [](const CommandContext& ctx, ProviderModelsRequest r) -> CommandResult {
                 auto reply = settings(ctx).list_provider_models(r);
                 if (!reply) return fail(std::move(reply).error());
                 return reply->to_json();
               }));

  // Speech profiles.
  registry.add("list_speech_provider_profiles", [](const CommandContext& ctx) -> CommandResult {
    auto profiles = settings(ctx).list_speech_provider_profiles();
    if (!profiles) return fail(std::move(profiles).error());
    return list_json(*profiles);
  });
  registry.add("update_speech_provider_profile",
               with_arg<SpeechProviderUpdate>("update", [](const CommandContext& ctx, SpeechProviderUpdate u) -> CommandResult {
                 // Speech changes have their own event name, so a listener for translation
                 // profiles is not woken by them.
                 return change_then_emit(ctx, settings(ctx).update_speech_provider_profile(std::move(u)),
                                         "speech-provider-config-changed");
               }));
  registry.add("test_speech_provider_profile",
               with_arg<ProviderTestRequest>("request", [](const CommandContext& ctx, ProviderTestRequest r) -> CommandResult {
                 auto reply = settings(ctx).test_speech_provider_profile(r);
                 if (!reply) return fail(std::move(reply).error());
                 return reply->to_json();
               }));
  registry.add("list_speech_provider_models",
               with_arg<ProviderModelsRequest>("request", [](const CommandContext& ctx, ProviderModelsRequest r) -> CommandResult {
                 auto reply = settings(ctx).list_speech_provider_models(r);
                 if (!reply) return fail(std::move(reply).error());
                 return reply->to_json();
               }));

  // History: thin commands over the history repository on the shared pool.
  registry.add("get_history_page", [](const CommandContext& ctx) -> CommandResult {
    // Both values are required even though they are bounded later: a missing one is an error,
    // while one out of range is quietly corrected. The limit is read first, so its error wins when
    // both are missing.
    auto limit = ctx.args.required<std::int64_t>("limit");
    if (!limit) return fail(std::move(limit).error());
    auto offset = ctx.args.required<std::int64_t>("offset");
    if (!offset) return fail(std::move(offset).error());
    // SQLite reads a negative LIMIT as "no limit": the bounds are what keep a page small.
    const std::int64_t bounded_limit = std::clamp<std::int64_t>(*limit, 1, 200);
    // Only the lower end is bounded here. For example, limit 500 with offset -20 asks for 200
    // entries from 0, and limit 0 asks for 1.
    const std::int64_t bounded_offset = std::max<std::int64_t>(*offset, 0);
    auto entries = repo::history::page(*ctx.state->db_pool, bounded_limit, bounded_offset);
    // The repository has its own error type, so its text is wrapped as a database AppError, the
    // type the commands return. The other history commands do the same.
    if (!entries) return fail(AppError::database(entries.error().text()));
    return list_json(*entries);
  });
  registry.add("get_history_stats", [](const CommandContext& ctx) -> CommandResult {
    auto stats = repo::history::stats(*ctx.state->db_pool);
    if (!stats) return fail(AppError::database(stats.error().text()));
    return stats->to_json();
  });
  registry.add("delete_history_entry", [](const CommandContext& ctx) -> CommandResult {
    auto id = ctx.args.required<std::int64_t>("id");
    if (!id) return fail(std::move(id).error());
    auto deleted = repo::history::delete_entry(*ctx.state->db_pool, *id);
    if (!deleted) return fail(AppError::database(deleted.error().text()));
    // The count becomes a boolean: an id that matches no entry is a success with false, not an
    // error.
    return ojson(*deleted > 0);
  });
  registry.add("clear_history", [](const CommandContext& ctx) -> CommandResult {
    auto deleted = repo::history::clear_all(*ctx.state->db_pool);
    if (!deleted) return fail(AppError::database(deleted.error().text()));
    // The caller gets the count itself, cast so that it is stored as an unsigned JSON number.
    return ojson(static_cast<std::uint64_t>(*deleted));
  });
}

}  // namespace tervia::commands
