/*
 * Holds the fixed table of commands and the map from command name to body. The table decides which
 * names exist, on which thread they run and whether they need state; the map only adds the code.
 * `add` checks each name against the table, and the dispatcher asks the table first and the map
 * second, so a body cannot exist without an entry.
 */
#include "commands/registry.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tervia::commands {

namespace {
constexpr Runs S = Runs::Sync;
constexpr Runs A = Runs::Async;

// Columns are name, where it runs, and whether `AppState` is required. The array size must follow
// the number of rows: too many rows do not compile, but too few leave trailing entries with an
// empty name. Setting the last column to false means the body must cope with a null `ctx.state`.
constexpr std::array<CommandSpec, 37> kTable{{
    {"get_startup_status", S, false},
    {"start_translation", A, true},
    {"cancel_translation", S, true},
    {"start_speech", A, true},
    {"cancel_speech", S, true},
    {"get_app_preferences", A, true},
    {"save_app_preferences", A, true},
    {"list_provider_profiles", A, true},
    {"get_active_provider_status", A, true},
    {"create_provider_profile", A, true},
    {"update_provider_profile", A, true},
    {"delete_provider_profile", A, true},
    {"test_provider_profile", A, true},
    {"list_provider_models", A, true},
    {"list_speech_provider_profiles", A, true},
    {"update_speech_provider_profile", A, true},
    {"test_speech_provider_profile", A, true},
    {"list_speech_provider_models", A, true},
    {"get_history_page", A, true},
    {"get_history_stats", A, true},
    {"delete_history_entry", A, true},
    {"clear_history", A, true},
    {"show_settings_window", A, false},
    {"show_permissions_window", A, false},
    {"hide_window", A, false},
    {"get_main_pinned", A, true},
    {"set_main_pinned", A, true},
    {"resize_main_window", A, false},
    {"resize_adaptive_window", A, false},
    {"enable_dev_mode", A, true},
    {"get_logs", S, false},
    {"clear_logs", S, false},
    {"get_app_info", S, true},
    {"check_accessibility", S, false},
    {"get_app_bundle_path", S, false},
    {"open_privacy_panel", S, false},
    {"reveal_app_in_finder", S, false},
}};
}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

// The pointer leads into the constant table, so it stays valid for the whole run.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kTable)
    if (spec.name == name) return &spec;
  return nullptr;
}

ojson error_to_json(const CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return ojson(*text);
  return std::get<AppError>(error).to_json();
}

void CommandRegistry::add(std::string_view name, CommandBody body) {
  // An empty body is refused as well, because calling an empty `std::function` throws, which would
  // otherwise show up only when a page used the command.
  if (!find_command(name) || !body || bodies_.contains(std::string(name))) {
    // The precision argument is needed because a `string_view` need not end in a null character.
    std::fprintf(stderr, "command registration refused: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  bodies_.emplace(std::string(name), std::move(body));
}

// The pointer survives later additions, since `unordered_map` keeps its elements in place when it
// grows, but not the registry itself. That is why a pool task holds the registry along with the
// body pointer.
const CommandBody* CommandRegistry::find(std::string_view name) const {
  const auto it = bodies_.find(std::string(name));
  return it == bodies_.end() ? nullptr : &it->second;
}

}  // namespace tervia::commands
