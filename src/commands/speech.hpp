#pragma once
// The speech commands: `start_speech` reads a text aloud and replies with the audio, `cancel_speech` stops
// the current (or the named) speech request.
#include <optional>
#include <string>

#include "commands/registry.hpp"
#include "services/speech/speech_service.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {

// The bodies, usable without the dispatcher.
Expected<ojson, AppError> start_speech(SpeechService& service, const std::string& text);
bool cancel_speech(SpeechService& service, const std::optional<std::string>& request_id);

namespace commands {
void register_speech_commands(CommandRegistry& registry);
}  // namespace commands

}  // namespace tervia
