#pragma once
// In-process stand-ins for the translation service's surroundings: a scripted provider, a store whose
// steps can be held on latches or made to fail, and helpers to read a translation's updates.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/ai/provider.hpp"
#include "services/translation/translation_service.hpp"
#include "services/translation/translation_store.hpp"

namespace tervia::testing {

// A one-shot gate: threads wait until it is opened. `entered` counts arrivals so tests can wait for them.
class Gate {
 public:
  void open();
  void wait();
  // Waits until at least `n` threads have arrived at `wait` (or `arrive`).
  void wait_arrivals(int n);
  void arrive();
  bool is_open() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrivals_ = 0;
};

using StreamScript = std::function<Expected<void, AIError>(const TranslationRequest&, StreamSender&, std::stop_token)>;

class ScriptedProvider final : public AIProvider {
 public:
  explicit ScriptedProvider(StreamScript script) : script_(std::move(script)) {}
  Expected<void, AIError> translate_stream(TranslationRequest request, std::unique_ptr<StreamSender> sender,
                                           std::stop_token token) const override {
    return script_(request, *sender, token);
  }
  ApiTestResponse test_api() const override { return {}; }

 private:
  StreamScript script_;
};

// Sends each piece as a Delta, then `final_text` as Completed.
StreamScript pieces_then_complete(std::vector<std::string> pieces, std::string final_text);
// Blocks until the token fires, then reports the provider's cancellation.
Expected<void, AIError> wait_for_cancel(std::stop_token token);

// Builds scripted providers and remembers the configurations it was asked for.
class ProviderFactoryRecorder {
 public:
  explicit ProviderFactoryRecorder(StreamScript script) : script_(std::move(script)) {}
  ProviderFactory factory();
  void set_script(StreamScript script);
  std::vector<ProviderConfig> configs() const;

 private:
  mutable std::mutex m_;
  StreamScript script_;
  std::vector<ProviderConfig> configs_;
};

class FakeTranslationStore final : public TranslationStore {
 public:
  // ---- set-up (call before use) ----
  std::optional<ActiveProviderRow> row = ActiveProviderRow{"openai", "gpt-test", std::nullopt};
  std::optional<AppError> row_error;
  std::map<std::string, std::string> keys{{"openai", "sk-test-key"}};
  std::optional<AppError> key_error;
  std::function<void()> on_read_key;               // runs inside read_key (may block)
  std::function<void()> on_begin;                  // runs inside begin_history, before the token is looked at
  std::optional<std::string> begin_error;
  std::function<void(std::stop_token)> on_insert;  // runs inside insert, before the row is staged
  std::function<void()> after_insert;              // runs inside insert once the row is staged (it succeeds)
  std::optional<std::string> insert_error;
  std::optional<std::string> commit_error;

  // ---- observation ----
  std::vector<HistoryRecord> committed() const;
  int rollbacks() const;
  int key_reads() const;

  Expected<std::optional<ActiveProviderRow>, AppError> active_provider() override;
  Expected<std::optional<std::string>, AppError> read_key(std::string_view provider_id) override;
  Expected<std::unique_ptr<HistoryTransaction>, StoreFailure> begin_history(std::stop_token token) override;

 private:
  friend class FakeHistoryTransaction;
  mutable std::mutex m_;
  std::vector<HistoryRecord> committed_;
  int rollbacks_ = 0;
  int key_reads_ = 0;
};

// Reads updates until the channel closes.
std::vector<TranslationUpdate> drain_updates(Receiver<TranslationUpdate>& rx);

// Short readable form of an update: "chunk 1 a", "completed 4 abc", "failed 2 CODE message".
std::string describe(const TranslationUpdate& u);
std::vector<std::string> describe(const std::vector<TranslationUpdate>& list);

// Log lines (messages) containing `needle`.
std::vector<std::string> log_lines_with(std::string_view needle);

}  // namespace tervia::testing
