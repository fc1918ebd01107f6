#include "commands/speech.hpp"

#include <string_view>
#include <utility>

namespace tervia {

Expected<ojson, AppError> start_speech(SpeechService& service, const std::string& text) {
  auto result = service.start(text);
  if (!result) return unexpected(std::move(result).error());
  return result->to_json();
}

bool cancel_speech(SpeechService& service, const std::optional<std::string>& request_id) {
  std::optional<std::string_view> id;
  if (request_id) id = *request_id;
  return service.sessions().cancel(id).has_value();
}

namespace commands {

namespace {

CommandResult start_speech_command(const CommandContext& ctx) {
  auto text = ctx.args.required<std::string>("text");
  if (!text) return fail(std::move(text).error());
  auto reply = start_speech(*ctx.state->speech_service, *text);
  if (!reply) return fail(std::move(reply).error());
  return std::move(*reply);
}

CommandResult cancel_speech_command(const CommandContext& ctx) {
  auto id = ctx.args.optional<std::string>("requestId");
  if (!id) return fail(std::move(id).error());
  return ojson(cancel_speech(*ctx.state->speech_service, *id));
}

}  // namespace

void register_speech_commands(CommandRegistry& registry) {
  registry.add("start_speech", start_speech_command);
  registry.add("cancel_speech", cancel_speech_command);
}

}  // namespace commands

}  // namespace tervia
