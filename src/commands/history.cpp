/*
 * Serves the stored history to the pages. Each body takes its arguments from the call, runs one
 * repository function on the pool in `ctx.state`, and turns the result into JSON. The state
 * pointer is used unchecked, which holds because the command table marks these commands as needing
 * `AppState` and the dispatcher refuses them without it.
 */
#include "commands/history.hpp"

#include <algorithm>
#include <cstdint>

#include "repositories/history.hpp"
#include "utils/try.hpp"

namespace tervia::commands {

namespace {

constexpr std::int64_t kMaxPageSize = 200;

// Given to `TRY_MAP` below, so a failed query leaves the body as an `AppError`, one of the two
// failures a command may return.
AppError database_error(const DbError& e) { return AppError::database(e.text()); }

CommandResult get_history_page_command(const CommandContext& ctx) {
  const std::int64_t limit = TRY(ctx.args.required<std::int64_t>("limit"));
  const std::int64_t offset = TRY(ctx.args.required<std::int64_t>("offset"));
  // SQLite reads a negative LIMIT as "no limit" (and a negative OFFSET as 0): the bounds keep a page small.
  const std::int64_t bounded_limit = std::clamp<std::int64_t>(limit, 1, kMaxPageSize);
  // With the line above, limit 1000 and offset -5 read at most 200 rows from the start, and limit
  // 0 reads one row.
  const std::int64_t bounded_offset = std::max<std::int64_t>(offset, 0);
  const auto entries =
      TRY_MAP(repo::history::page(*ctx.state->db_pool, bounded_limit, bounded_offset), database_error);
  ojson out = ojson::array();
  for (const auto& entry : entries) out.push_back(entry.to_json());
  return out;
}

CommandResult get_history_stats_command(const CommandContext& ctx) {
  return TRY_MAP(repo::history::stats(*ctx.state->db_pool), database_error).to_json();
}

CommandResult delete_history_entry_command(const CommandContext& ctx) {
  const std::int64_t id = TRY(ctx.args.required<std::int64_t>("id"));
  const auto deleted = TRY_MAP(repo::history::delete_entry(*ctx.state->db_pool, id), database_error);
  // An id that matches no row is answered with false, not with an error, so deleting the same
  // entry twice is harmless.
  return ojson(deleted > 0);
}

CommandResult clear_history_command(const CommandContext& ctx) {
  return ojson(TRY_MAP(repo::history::clear_all(*ctx.state->db_pool), database_error));
}

}  // namespace

void register_history_commands(CommandRegistry& registry) {
  registry.add("get_history_page", get_history_page_command);
  registry.add("get_history_stats", get_history_stats_command);
  registry.add("delete_history_entry", delete_history_entry_command);
  registry.add("clear_history", clear_history_command);
}

}  // namespace tervia::commands
