/*
 * Turns a user's text into a running translation in two steps. `start` checks the text, opens a
 * session and gathers profile, key, model and languages on a background task, so a cancelled
 * session need not wait for slow storage. `activate` takes the `TranslationPending` that `start`
 * returned and moves it onto another task, leaving the caller with the receiving end of a channel.
 * The session manager links both steps: its current session decides whether a result or a failure
 * may still be delivered.
 */
#include "services/translation/translation_service.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "config/providers.hpp"
#include "services/ai/provider_settings.hpp"
#include "services/logger.hpp"
#include "config/prompts.hpp"
#include "services/translation/provider_preparation.hpp"
#include "services/translation/provider_registry.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

AppError empty_text_error() { return AppError::new_(ErrorCode::EmptyText, "errors.emptyText", "输入文本不能为空", false); }

// The message takes its number from the same constant that `start` checks, so the two cannot
// disagree.
AppError too_long_error() {
  return AppError::new_(ErrorCode::TextTooLong, "errors.textTooLong",
                        "输入文本过长，最多 " + std::to_string(kMaxTranslationChars) + " 个字符", false);
}

// Used for replacement and plain cancellation alike; `start` does not tell them apart.
AppError replaced_error() {
  return AppError::new_(ErrorCode::TranslationCancelled, "errors.translationCancelled", "翻译请求已被新请求替换", false);
}

}  // namespace

TranslationService::TranslationService(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secrets)
    : TranslationService(make_db_translation_store(std::move(pool), std::move(secrets)),
                         [](const ProviderConfig& config) { return ProviderRegistry::create(config); },
                         kTranslationTimeout) {}

TranslationService::TranslationService(std::shared_ptr<TranslationStore> store, ProviderFactory factory,
                                       std::chrono::milliseconds timeout)
    : store_(std::move(store)), factory_(std::move(factory)), timeout_(timeout) {}

Expected<TranslationPending, AppError> TranslationService::start(std::string_view text, const LanguageMode& mode) {
  // Both checks and the request itself use the trimmed text: blanks alone count as empty, and
  // 100,000 characters with spaces around them still pass while 100,001 do not.
  std::string trimmed = trim(text);
  if (trimmed.empty()) return unexpected(empty_text_error());
  // Refused before the session starts: nothing is sent or stored, and the current translation runs on.
  if (char_count(trimmed) > kMaxTranslationChars) return unexpected(too_long_error());

  SessionHandle session = sessions_.begin();

  // A session replaced or cancelled while preparing wins over whatever the preparation produces, and does
  // not wait for it (the key store may be waiting for the user to unlock it).
  auto raced = prepare_unless_cancelled(std::move(trimmed), mode, session.token());
  // Both tests are needed. The wait in `prepare_unless_cancelled` looks for a result before it
  // looks at the token, so a result can come back although the session was cancelled meanwhile.
  if (!raced || session.is_cancelled()) {
    sessions_.finish(session.request_id);
    return unexpected(replaced_error());
  }
  auto& prepared = *raced;
  // A failed preparation must end the session too, or `is_active` would go on reporting a
  // translation that never starts.
  if (!prepared) {
    sessions_.finish(session.request_id);
    return unexpected(std::move(prepared).error());
  }
  // Another `start` may have replaced the session since the check above, so this is asked again
  // before a provider is built.
  if (!sessions_.is_current(session.request_id)) return unexpected(replaced_error());

  auto provider_object = factory_(prepared->config);
  // The initializers run from top to bottom: the languages, provider and model are copied out of
  // `prepared` before its config and request are moved away.
  TranslationPending pending{
      session.request_id,
      prepared->request.source_lang,
      prepared->request.target_lang,
      prepared->config.provider,
      prepared->config.model,
      std::move(session),
      std::move(prepared->config),
      std::move(prepared->request),
      std::move(provider_object),
  };
  return pending;
}

std::optional<Expected<TranslationService::Prepared, AppError>> TranslationService::prepare_unless_cancelled(
    std::string text, const LanguageMode& mode, const std::stop_token& token) {
  // The meeting point of the waiting caller and the preparing task; `mutex` guards `result`.
  struct Call {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<Expected<Prepared, AppError>> result;
  };
  // Shared because a cancelled caller returns while the task may still be running. For the same
  // reason the task captures its own store handle, text and mode, and not `this`.
  auto call = std::make_shared<Call>();
  auto body = [call, store = store_, text = std::move(text), mode]() mutable {
    std::optional<Expected<Prepared, AppError>> result;
    try {
      result.emplace(prepare(*store, std::move(text), mode));
    } catch (const std::exception& e) {
      // Exceptions become an error result, since a body that ended without one would leave the
      // caller waiting until its token fires. The text is cut by `bound_chars` with a limit of
      // 500.
      result.emplace(unexpected(
          AppError::new_(ErrorCode::TranslationTaskFailed, "errors.translationFailed", bound_chars(e.what(), 500), true)));
    } catch (...) {
      result.emplace(
          unexpected(AppError::new_(ErrorCode::TranslationTaskFailed, "errors.translationFailed", "准备翻译请求失败", true)));
    }
    std::lock_guard lock(call->mutex);
    call->result = std::move(result);
    call->done.notify_all();
  };
  // Passed as an lvalue, so `body` still holds its text for the direct call below when no task
  // could be started.
  if (!tasks_.spawn(body)) {
    body();  // no thread to spare: prepare here, as a blocking call
    return std::move(call->result);
  }
  std::unique_lock lock(call->mutex);
  // False means the token fired with no result present; the task then finishes alone and its
  // result is dropped with `call`.
  if (!call->done.wait(lock, token, [&] { return call->result.has_value(); })) return std::nullopt;
  return std::move(call->result);
}

Expected<TranslationService::Prepared, AppError> TranslationService::prepare(TranslationStore& store, std::string text,
                                                                            const LanguageMode& mode) {
  ActiveProviderRow active = TRY(enabled_profile(
      store.active_provider(),
      AppError::new_(ErrorCode::NoActiveProvider, "errors.noActiveProvider", "没有已启用的翻译服务商", false)));

  const ProviderPreset* preset = preset_by_id(active.provider_id);
  // Stays at its defaults for a provider id without a preset; such a profile gets no default
  // address or default model from here.
  PresetAccess preset_access;
  if (preset) {
    if (!preset->default_base_url.empty()) preset_access.default_base_url = preset->default_base_url;
    preset_access.api_key_optional = preset->api_key_optional;
  }
  ProviderAccess access =
      TRY(provider_access(store.read_key(active.provider_id), std::move(active.base_url), preset_access,
                          AppError::new_(ErrorCode::InvalidProviderConfig, "errors.invalidProviderConfig",
                                         "当前服务商尚未配置 API Key", false)));

  std::optional<std::string_view> default_model;
  if (preset) default_model = preset->default_model;
  std::string model = value_or_default(active.model, default_model);

  TRY(validate_base_url(access.base_url));

  // Planned while `text` is still intact, as the next statement moves it into the request.
  LanguagePlan plan = plan_language(text, mode);
  return Prepared{
      ProviderConfig{std::move(active.provider_id), std::move(access.api_key), std::move(model),
                     std::move(access.base_url)},
      TranslationRequest{std::move(text), std::move(plan.source_lang), std::move(plan.target_lang)},
  };
}

TranslationStarted TranslationService::activate(TranslationPending pending) {
  auto [tx, rx] = make_channel<TranslationUpdate>(kTranslationChannelCapacity);
  std::string request_id = pending.request_id;

  // The provider becomes shared because the translation task passes it on to a provider thread
  // that may outlive it. `tx` is copied so that the failure branch below can still send.
  auto body = [sessions = sessions_, store = store_, timeout = timeout_, session = pending.session,
               config = std::move(pending.config), request = std::move(pending.request),
               provider = std::shared_ptr<const AIProvider>(std::move(pending.provider_object)),
               tx = tx]() mutable {
    run_translation_task(std::move(sessions), std::move(store), timeout, std::move(session), std::move(config),
                         std::move(request), std::move(provider), std::move(tx));
  };
  if (!tasks_.spawn(std::move(body))) {
    // No thread for the task: the translation fails at once, as a task failure would.
    LOGGER().log("ERROR", "翻译任务启动失败 request_id=" + request_id);
    // The failure is sent only if this session was still there to finish. Its sequence is 1
    // because no chunk went before it, and the new, empty channel has room, so `try_send` need not
    // wait.
    if (sessions_.finish(request_id)) {
      tx.try_send(TranslationUpdate{TranslationUpdate::Failed{
          1, AppError::new_(ErrorCode::TranslationTaskFailed, "errors.translationFailed", "无法启动翻译任务", true)}});
    }
  }
  return TranslationStarted{std::move(request_id), std::move(rx)};
}

}  // namespace tervia
