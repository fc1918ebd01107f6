/*
 * Starts and cancels translations and turns the updates of a running one into events for the
 * pages. A start prepares the request, emits the started event, activates the translation and
 * hands its update channel to a bridge task; the accepted reply goes back without waiting for
 * translated text. The request id ties the reply, the events and a later cancel together. The
 * order matters: started is emitted before the bridge exists, so it precedes every chunk of the
 * same translation.
 */
#include "commands/translation.hpp"

#include <utility>

#include "shell/shell.hpp"
#include "utils/args.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {
constexpr std::string_view kRequestFields[] = {"text", "language"};
}  // namespace

// The fields are read in turn and the first failure ends the decoding with its message, so when
// both are bad the error is about the text.
Expected<StartTranslationRequest, std::string> StartTranslationRequest::decode(const json& v) {
  const auto reader = TRY(RecordReader::open(v, "StartTranslationRequest", kRequestFields));
  auto text = TRY(reader.required<std::string>("text"));
  auto language = TRY(reader.required<LanguageMode>("language"));
  return StartTranslationRequest{std::move(text), std::move(language)};
}

ojson translation_event(std::string_view type, ojson data) {
  ojson event = ojson::object();
  event["type"] = std::string(type);
  event["data"] = std::move(data);
  return event;
}

ojson started_event(const TranslationPending& p) {
  ojson data = ojson::object();
  data["request_id"] = p.request_id;
  // The explicit type stores 0 as an unsigned JSON number; a plain 0 would be stored as a signed
  // one.
  data["sequence"] = std::uint64_t{0};
  data["provider"] = p.provider;
  data["model"] = p.model;
  data["detected_source_lang"] = p.detected_source_lang;
  data["target_lang"] = p.target_lang;
  return translation_event("started", std::move(data));
}

// The two get_if probes run first, so the std::get at the end expects Failed. An alternative added
// to the variant without a branch here would throw std::bad_variant_access there.
ojson update_event(std::string_view request_id, const TranslationUpdate& update) {
  ojson data = ojson::object();
  data["request_id"] = std::string(request_id);
  if (const auto* c = std::get_if<TranslationUpdate::Chunk>(&update.value)) {
    data["sequence"] = c->sequence;
    data["content"] = c->content;
    return translation_event("chunk", std::move(data));
  }
  if (const auto* c = std::get_if<TranslationUpdate::Completed>(&update.value)) {
    data["sequence"] = c->sequence;
    data["full_translation"] = c->full_translation;
    return translation_event("completed", std::move(data));
  }
  const auto& f = std::get<TranslationUpdate::Failed>(update.value);
  data["sequence"] = f.sequence;
  data["error"] = f.error.to_json();
  return translation_event("failed", std::move(data));
}

ojson cancelled_event(std::string_view request_id) {
  ojson data = ojson::object();
  data["request_id"] = std::string(request_id);
  // The largest 64-bit value: no update's sequence can be greater, so a cancellation is never
  // ordered before a chunk.
  data["sequence"] = kCancelledSequence;
  return translation_event("cancelled", std::move(data));
}

ojson accepted_response(const TranslationPending& p) {
  ojson reply = ojson::object();
  reply["request_id"] = p.request_id;
  reply["detected_source_lang"] = p.detected_source_lang;
  reply["target_lang"] = p.target_lang;
  reply["provider"] = p.provider;
  reply["model"] = p.model;
  return reply;
}

Expected<void, AppError> emit_translation_event(shell::Shell& shell, const ojson& event) {
  auto sent = shell.emit(kTranslationEvent, event);
  if (!sent) return unexpected(AppError::new_(ErrorCode::EventEmitFailed, "errors.event", std::move(sent).error(), true));
  return {};
}

// Takes one update at a time, in channel order. A status other than Item ends the loop without an
// event of its own, because completed and failed arrive as ordinary updates. The status must be
// checked before the value is dereferenced.
void bridge_updates(shell::Shell& shell, SessionManager sessions, TranslationStarted started) {
  for (;;) {
    auto next = started.updates.recv();
    if (next.status != RecvStatus::Item) return;
    if (!emit_translation_event(shell, update_event(started.request_id, *next.value))) {
      // The pages can no longer be told: stop the translation. Nothing happens if a newer one is current.
      sessions.cancel(std::string_view(started.request_id));
      started.updates.close();
      return;
    }
  }
}

Expected<ojson, AppError> start_translation(shell::Shell& shell, TranslationService& service,
                                            const StartTranslationRequest& request) {
  auto pending = TRY(service.start(request.text, request.language));
  // Built now because activate takes pending by move below; the request id is later read back from
  // this reply.
  ojson reply = accepted_response(pending);
  // If the pages cannot be told of the start, the session is cancelled and the call fails before
  // anything is activated.
  if (auto emitted = emit_translation_event(shell, started_event(pending)); !emitted) {
    service.sessions().cancel(std::string_view(pending.request_id));
    return unexpected(std::move(emitted).error());
  }
  TranslationStarted started = service.activate(std::move(pending));
  // The shared_ptr lets the closure be copied without copying the started translation. Its body
  // moves from its captures, so it may run only once, and the shell is held by reference and has
  // to outlive the task.
  auto bridge = [&shell, sessions = service.sessions(),
                 started = std::make_shared<TranslationStarted>(std::move(started))]() mutable {
    bridge_updates(shell, std::move(sessions), std::move(*started));
  };
  if (!service.tasks().spawn(std::move(bridge))) {
    // Without a bridge nobody would hear of the translation again: stop it.
    service.sessions().cancel(std::string_view(reply["request_id"].get_ref<const std::string&>()));
  }
  return reply;
}

// Gives false, with no event, when the session manager had nothing to cancel. The event carries
// the id that the manager returns, not the one passed in, so it is right for a call without an id
// too. If the emission fails the caller gets an error although the translation is already
// cancelled.
Expected<bool, AppError> cancel_translation(shell::Shell& shell, TranslationService& service,
                                            std::optional<std::string> request_id) {
  std::optional<std::string_view> id;
  if (request_id) id = *request_id;
  auto cancelled = service.sessions().cancel(id);
  if (!cancelled) return false;
  TRY(emit_translation_event(shell, cancelled_event(*cancelled)));
  return true;
}

namespace commands {

namespace {

CommandResult start_translation_command(const CommandContext& ctx) {
  const auto request = TRY(ctx.args.required<StartTranslationRequest>("request"));
  return TRY(start_translation(ctx.shell, *ctx.state->translation_service, request));
}

// A missing id is passed on as nullopt, and the boolean result becomes the JSON reply.
CommandResult cancel_translation_command(const CommandContext& ctx) {
  std::optional<std::string> id = TRY(ctx.args.optional<std::string>("requestId"));
  return ojson(TRY(cancel_translation(ctx.shell, *ctx.state->translation_service, std::move(id))));
}

}  // namespace

void register_translation_commands(CommandRegistry& registry) {
  registry.add("start_translation", start_translation_command);
  registry.add("cancel_translation", cancel_translation_command);
}

}  // namespace commands

}  // namespace tervia
