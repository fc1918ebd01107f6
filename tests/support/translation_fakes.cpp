#include "translation_fakes.hpp"

#include "services/logger.hpp"

namespace tervia::testing {

void Gate::open() {
  std::lock_guard l(m_);
  open_ = true;
  cv_.notify_all();
}
void Gate::arrive() {
  std::lock_guard l(m_);
  ++arrivals_;
  cv_.notify_all();
}
// Announces the arrival before blocking, so a test can use wait_arrivals to know a thread is here
// and then call open(). The gate stays open, so later waits return at once.
void Gate::wait() {
  std::unique_lock l(m_);
  ++arrivals_;
  cv_.notify_all();
  cv_.wait(l, [&] { return open_; });
}
// Arrivals are counted over the gate's whole life, so n is a total: to see one more after two
// arrivals, wait for 3.
void Gate::wait_arrivals(int n) {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return arrivals_ >= n; });
}
bool Gate::is_open() const {
  std::lock_guard l(m_);
  return open_;
}

StreamScript pieces_then_complete(std::vector<std::string> pieces, std::string final_text) {
  return [pieces = std::move(pieces), final_text = std::move(final_text)](
             const TranslationRequest&, StreamSender& sender, std::stop_token) -> Expected<void, AIError> {
    // The first refused send ends the script as cancelled, and no completed event follows.
    for (const auto& p : pieces)
      if (!sender.send(StreamEvent::delta(p))) return unexpected(AIError::cancelled(std::string(kReceiverClosedText)));
    sender.send(StreamEvent::completed(final_text));
    return {};
  };
}

Expected<void, AIError> wait_for_cancel(std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  // The predicate is never true, so only a stop request ends the wait; a token already stopped
  // returns at once. The stop_token overload exists only on condition_variable_any.
  cv.wait(l, token, [] { return false; });
  return unexpected(AIError::cancelled(std::string(kRequestCancelledText)));
}

// The returned function captures this, so the recorder must outlive it. Each call records the
// configuration and uses the script set at that time.
ProviderFactory ProviderFactoryRecorder::factory() {
  return [this](const ProviderConfig& config) -> std::unique_ptr<AIProvider> {
    std::lock_guard l(m_);
    configs_.push_back(config);
    return std::make_unique<ScriptedProvider>(script_);
  };
}
void ProviderFactoryRecorder::set_script(StreamScript script) {
  std::lock_guard l(m_);
  script_ = std::move(script);
}
std::vector<ProviderConfig> ProviderFactoryRecorder::configs() const {
  std::lock_guard l(m_);
  return configs_;
}

// Stages records privately and hands them to the store on commit. Destroying it unfinished counts
// as a rollback, as with an abandoned database transaction.
class FakeHistoryTransaction final : public HistoryTransaction {
 public:
  explicit FakeHistoryTransaction(FakeTranslationStore& store) : store_(store) {}
  ~FakeHistoryTransaction() override {
    if (!done_) rollback();
  }
  Expected<void, StoreFailure> insert(const HistoryRecord& record, std::stop_token token) override {
    // The hook runs before the stop check, so a test can request the cancel inside it and see this
    // insert refused. A cancel wins over a scripted error.
    if (store_.on_insert) store_.on_insert(token);
    if (token.stop_requested()) return unexpected(StoreFailure{true, "cancelled"});
    if (store_.insert_error) return unexpected(StoreFailure{false, *store_.insert_error});
    staged_.push_back(record);
    // A cancel landing here is one the store no longer sees: only the task's own check stands before the commit.
    if (store_.after_insert) store_.after_insert();
    return {};
  }
  Expected<void, std::string> commit() override {
    // Set before the error check, so a failed commit is finished too: the destructor does not add
    // a rollback and nothing reaches the committed list.
    done_ = true;
    if (store_.commit_error) return unexpected(*store_.commit_error);
    std::lock_guard l(store_.m_);
    for (auto& r : staged_) store_.committed_.push_back(r);
    return {};
  }
  void rollback() override {
    // Repeated calls, or one after a commit, change nothing, so rollbacks_ counts each transaction
    // at most once.
    if (done_) return;
    done_ = true;
    std::lock_guard l(store_.m_);
    ++store_.rollbacks_;
  }

 private:
  FakeTranslationStore& store_;
  std::vector<HistoryRecord> staged_;
  bool done_ = false;
};

std::vector<HistoryRecord> FakeTranslationStore::committed() const {
  std::lock_guard l(m_);
  return committed_;
}
int FakeTranslationStore::rollbacks() const {
  std::lock_guard l(m_);
  return rollbacks_;
}
int FakeTranslationStore::key_reads() const {
  std::lock_guard l(m_);
  return key_reads_;
}

Expected<std::optional<ActiveProviderRow>, AppError> FakeTranslationStore::active_provider() {
  if (row_error) return unexpected(*row_error);
  return row;
}

Expected<std::optional<std::string>, AppError> FakeTranslationStore::read_key(std::string_view provider_id) {
  {
    // The lock ends with this block, so the hook below may block or call key_reads() without
    // deadlock. Reads that end in an error are counted as well.
    std::lock_guard l(m_);
    ++key_reads_;
  }
  if (on_read_key) on_read_key();
  if (key_error) return unexpected(*key_error);
  auto it = keys.find(std::string(provider_id));
  if (it == keys.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Expected<std::unique_ptr<HistoryTransaction>, StoreFailure> FakeTranslationStore::begin_history(std::stop_token token) {
  // As with insert, the hook comes first, so a cancel it triggers is seen by the check below.
  if (on_begin) on_begin();
  if (token.stop_requested()) return unexpected(StoreFailure{true, "cancelled"});
  if (begin_error) return unexpected(StoreFailure{false, *begin_error});
  return std::unique_ptr<HistoryTransaction>(std::make_unique<FakeHistoryTransaction>(*this));
}

std::vector<TranslationUpdate> drain_updates(Receiver<TranslationUpdate>& rx) {
  std::vector<TranslationUpdate> out;
  for (;;) {
    // Stops at the first result that is not an item.
    auto r = rx.recv();
    if (r.status != RecvStatus::Item) break;
    out.push_back(std::move(*r.value));
  }
  return out;
}

std::string describe(const TranslationUpdate& u) {
  if (auto* c = std::get_if<TranslationUpdate::Chunk>(&u.value))
    return "chunk " + std::to_string(c->sequence) + " " + c->content;
  if (auto* c = std::get_if<TranslationUpdate::Completed>(&u.value))
    return "completed " + std::to_string(c->sequence) + " " + c->full_translation;
  // The remaining alternative is assumed to be a failure; std::get throws on anything else.
  const auto& f = std::get<TranslationUpdate::Failed>(u.value);
  return "failed " + std::to_string(f.sequence) + " " + f.error.code + " " + f.error.message;
}

std::vector<std::string> describe(const std::vector<TranslationUpdate>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(describe(u));
  return out;
}

// Returns whole messages in the logger's order; an empty needle matches every entry.
std::vector<std::string> log_lines_with(std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& e : LOGGER().get_logs())
    if (e.message.find(needle) != std::string::npos) out.push_back(e.message);
  return out;
}

}  // namespace tervia::testing
