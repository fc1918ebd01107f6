#pragma once
// The translation service: checks a request, opens a session that replaces any earlier one, prepares the
// active profile, and runs the translation task that streams numbered updates, records the history row
// and reports completion or failure. The only place where the sequence numbers of a translation are made.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "services/ai/provider.hpp"
#include "services/translation/language.hpp"
#include "services/translation/sessions.hpp"
#include "services/translation/translation_store.hpp"
#include "services/translation/translation_task.hpp"
#include "utils/channel.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/task_group.hpp"

namespace tervia {

class DbPool;
class SecretStore;

// A provider that sends nothing for this long is timed out (`kTranslationOverallTimeout` bounds a steady one).
inline constexpr std::chrono::milliseconds kTranslationTimeout{60'000};
// The longest text (in characters, after trimming) that a translation accepts: far beyond what a provider
// translates in one answer, and small enough that every stored row, and so every history page, stays bounded.
inline constexpr std::size_t kMaxTranslationChars = 100'000;


// A prepared translation: made by `start`, consumed by `activate`.
struct TranslationPending {
  std::string request_id;
  std::string detected_source_lang;
  std::string target_lang;
  std::string provider;
  std::string model;
  SessionHandle session;
  ProviderConfig config;
  TranslationRequest request;
  std::unique_ptr<AIProvider> provider_object;
};

struct TranslationStarted {
  std::string request_id;
  Receiver<TranslationUpdate> updates;
};

// Builds the provider object for a configuration (the registry in the program, scripted ones in tests).
using ProviderFactory = std::function<std::unique_ptr<AIProvider>(const ProviderConfig&)>;

// A plain record of shared handles: copies share everything.
class TranslationService {
 public:
  // The program's service: the database pool and the key store, the registry's providers, 60 s.
  TranslationService(std::shared_ptr<DbPool> pool, std::shared_ptr<SecretStore> secrets);
  // Any store and provider factory (tests), with an explicit stream timeout.
  TranslationService(std::shared_ptr<TranslationStore> store, ProviderFactory factory,
                     std::chrono::milliseconds timeout = kTranslationTimeout);

  // Trims and checks the text, begins a session and prepares the request. Writes no log line.
  Expected<TranslationPending, AppError> start(std::string_view text, const LanguageMode& mode);

  // Starts the translation task for a prepared request; returns the receiving end of its updates.
  TranslationStarted activate(TranslationPending pending);

  // True while any translation session is current; false when none is or the session lock is poisoned.
  bool is_active() const { return sessions_.has_current(); }

  SessionManager& sessions() { return sessions_; }
  const SessionManager& sessions() const { return sessions_; }

  // The background tasks of this service (translation tasks, provider tasks, event bridges).
  TaskGroup& tasks() { return tasks_; }

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Prepared {
    ProviderConfig config;
    TranslationRequest request;
  };
  static Expected<Prepared, AppError> prepare(TranslationStore& store, std::string text, const LanguageMode& mode);
  // `prepare` on a task of its own, raced against the session's token: none when the token fired first.
  std::optional<Expected<Prepared, AppError>> prepare_unless_cancelled(std::string text, const LanguageMode& mode,
                                                                       const std::stop_token& token);

  std::shared_ptr<TranslationStore> store_;
  ProviderFactory factory_;
  SessionManager sessions_;
  std::chrono::milliseconds timeout_;
  TaskGroup tasks_;
};

}  // namespace tervia
