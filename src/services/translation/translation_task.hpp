#pragma once
// The translation task: one translation from the provider's stream to the numbered updates that the
// command's event bridge turns into events, the history row, and the closing log line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "services/ai/provider.hpp"
#include "services/translation/sessions.hpp"
#include "services/translation/translation_store.hpp"
#include "utils/channel.hpp"
#include "utils/error.hpp"

namespace tervia {

// However steadily a provider sends, its translation ends after this long: a long text or a slow local model
// can finish, an endless reply cannot run forever.
inline constexpr std::chrono::milliseconds kTranslationOverallTimeout{600'000};

inline constexpr std::size_t kTranslationChannelCapacity = 100;

// What the translation task sends to the command's event bridge; the bridge adds the request id.
struct TranslationUpdate {
  struct Chunk {
    std::uint64_t sequence = 0;
    std::string content;
    bool operator==(const Chunk&) const = default;
  };
  struct Completed {
    std::uint64_t sequence = 0;
    std::string full_translation;
    bool operator==(const Completed&) const = default;
  };
  struct Failed {
    std::uint64_t sequence = 0;
    AppError error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Chunk, Completed, Failed> value;
  bool operator==(const TranslationUpdate&) const = default;
};

// The body of the translation task (runs on a thread of its own; never fails outward).
void run_translation_task(SessionManager sessions, std::shared_ptr<TranslationStore> store,
                          std::chrono::milliseconds timeout, SessionHandle session, ProviderConfig config,
                          TranslationRequest request, std::shared_ptr<const AIProvider> provider,
                          Sender<TranslationUpdate> updates);

}  // namespace tervia
