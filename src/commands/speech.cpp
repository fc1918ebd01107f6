/*
 * Starts and cancels speech in two layers: plain functions that take the service directly, and
 * command bodies that read the page's arguments and call them. Starting runs on the worker pool,
 * while cancelling runs at once on the main thread, so it need not queue behind pool work.
 */
#include "commands/speech.hpp"

#include <string_view>
#include <utility>
#include "utils/try.hpp"

namespace tervia {

Expected<ojson, AppError> start_speech(SpeechService& service, const std::string& text) {
  return TRY(service.start(text)).to_json();
}

bool cancel_speech(SpeechService& service, const std::optional<std::string>& request_id) {
  // The view borrows the caller's string for this call only; without a request id it stays empty
  // and names no particular request.
  std::optional<std::string_view> id;
  if (request_id) id = *request_id;
  // True only when the session store returned something for the cancel.
  return service.sessions().cancel(id).has_value();
}

namespace commands {

namespace {

CommandResult start_speech_command(const CommandContext& ctx) {
  const std::string text = TRY(ctx.args.required<std::string>("text"));
  return TRY(start_speech(*ctx.state->speech_service, text));
}

CommandResult cancel_speech_command(const CommandContext& ctx) {
  const std::optional<std::string> id = TRY(ctx.args.optional<std::string>("requestId"));
  return ojson(cancel_speech(*ctx.state->speech_service, id));
}

}  // namespace

void register_speech_commands(CommandRegistry& registry) {
  registry.add("start_speech", start_speech_command);
  registry.add("cancel_speech", cancel_speech_command);
}

}  // namespace commands

}  // namespace tervia
