#pragma once
// The translation commands and events: `start_translation`, `cancel_translation`, the
// "translation://event" payloads and the bridge that turns a translation's updates into events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/registry.hpp"
#include "services/translation/language.hpp"
#include "services/translation/translation_service.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia {
namespace shell { class Shell; }

inline constexpr std::string_view kTranslationEvent = "translation://event";
inline constexpr std::uint64_t kCancelledSequence = 18446744073709551615ULL;

struct StartTranslationRequest {
  std::string text;
  LanguageMode language;
  static Expected<StartTranslationRequest, std::string> decode(const json& v);
};

// {"type": type, "data": data}.
ojson translation_event(std::string_view type, ojson data);
// The `started` event of a prepared translation (sequence 0).
ojson started_event(const TranslationPending& pending);
// The event of one update, with the request id added.
ojson update_event(std::string_view request_id, const TranslationUpdate& update);
ojson cancelled_event(std::string_view request_id);

// TranslationAccepted: {request_id, detected_source_lang, target_lang, provider, model}.
ojson accepted_response(const TranslationPending& pending);

// Sends a translation event to every window; EVENT_EMIT_FAILED with the shell's text on failure.
Expected<void, AppError> emit_translation_event(shell::Shell& shell, const ojson& event);

// The bodies, usable without the dispatcher.
Expected<ojson, AppError> start_translation(shell::Shell& shell, TranslationService& service,
                                            const StartTranslationRequest& request);
Expected<bool, AppError> cancel_translation(shell::Shell& shell, TranslationService& service,
                                            std::optional<std::string> request_id);

// Emits each update until the channel closes; on an emission failure cancels the session and stops.
void bridge_updates(shell::Shell& shell, SessionManager sessions, TranslationStarted started);

namespace commands {
void register_translation_commands(CommandRegistry& registry);
}  // namespace commands

}  // namespace tervia
