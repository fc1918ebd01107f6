#include "services/translation/translation_task.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "services/logger.hpp"
#include "config/prompts.hpp"
#include "services/translation/provider_registry.hpp"
#include "services/translation/session_log.hpp"
#include "utils/deadline.hpp"
#include "utils/text.hpp"
#include "utils/thread_start.hpp"

namespace tervia {

namespace {

using Clock = std::chrono::steady_clock;

// The provider's view of the stream channel. A send waits for room; it gives up only when the receiver
// is gone or the provider task is being stopped (which stands for dropping the provider's operation).
class ChannelStreamSender final : public StreamSender {
 public:
  ChannelStreamSender(Sender<StreamEvent> tx, std::stop_token abort) : tx_(std::move(tx)), abort_(std::move(abort)) {}
  bool send(StreamEvent event) override { return tx_.send(std::move(event), abort_) == SendStatus::Sent; }

 private:
  Sender<StreamEvent> tx_;
  std::stop_token abort_;
};

struct FireStop {
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// How long a stopped provider may take to end before the session stops waiting for it.
constexpr std::chrono::seconds kProviderStopGrace{2};

// `translate_stream` on a thread of its own. Stopping it fires the token the provider watches and the
// one its sends watch; the session token is linked to the same source. The thread shares only `State`
// with the task, so a provider that ignores its token can be left to end on its own: its sends fail once
// stopped, and the session is never held by it.
class ProviderTask {
 public:
  ProviderTask(std::shared_ptr<const AIProvider> provider, TranslationRequest request, Sender<StreamEvent> tx,
               std::stop_token session_token)
      : state_(std::make_shared<State>()), link_(std::move(session_token), FireStop{state_->abort}) {
    auto started = start_thread("服务商任务", [state = state_, provider = std::move(provider),
                                               request = std::move(request), tx = std::move(tx)]() mutable {
      body(*state, *provider, std::move(request), std::move(tx));
    });
    if (started) {
      thread_ = std::move(*started);
    } else {
      std::lock_guard lock(state_->mu);
      state_->failure = "无法启动服务商任务: " + started.error();
      state_->done = true;
    }
  }
  ~ProviderTask() {
    abort();
    release();
  }
  ProviderTask(const ProviderTask&) = delete;
  ProviderTask& operator=(const ProviderTask&) = delete;

  void abort() { state_->abort.request_stop(); }
  void time_out() {
    timed_out_ = true;
    abort();
  }
  bool timed_out() const { return timed_out_; }

  // Waits until the task's thread has ended, or until `until`; true when it has ended.
  bool join_until(Clock::time_point until) {
    {
      std::unique_lock lock(state_->mu);
      if (!state_->ended.wait_until(lock, until, [&] { return state_->done; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // The task's result once it has ended (see `join_until`); a task still running has none.
  AppError to_error(std::string_view api_key) const {
    const std::string sent_key = trim(api_key);
    if (timed_out_)
      return AppError::new_(ErrorCode::TranslationTimeout, "errors.translationFailed", "翻译请求超时，请重试", true);
    std::lock_guard lock(state_->mu);
    if (state_->done && state_->failure)
      return AppError::new_(ErrorCode::TranslationTaskFailed, "errors.translationFailed",
                            sanitize_external_error(*state_->failure, {api_key, sent_key}), true);
    if (state_->done && state_->result && !*state_->result) {
      const AIError& e = state_->result->error();
      if (e.is_cancelled())
        return AppError::new_(ErrorCode::TranslationCancelled, "errors.translationFailed", e.text, false);
      return AppError::new_(ErrorCode::TranslationFailed, "errors.translationFailed",
                            sanitize_external_error(e.display(), {api_key, sent_key}), true);
    }
    return AppError::new_(ErrorCode::TranslationFailed, "errors.translationFailed", "翻译流未返回完成事件", true);
  }

 private:
  struct State {
    std::stop_source abort;
    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
    std::optional<Expected<void, AIError>> result;
    std::optional<std::string> failure;
  };

  static void body(State& state, const AIProvider& provider, TranslationRequest request, Sender<StreamEvent> tx) {
    std::optional<Expected<void, AIError>> result;
    std::optional<std::string> failure;
    try {
      auto sender = std::make_unique<ChannelStreamSender>(std::move(tx), state.abort.get_token());
      result = provider.translate_stream(std::move(request), std::move(sender), state.abort.get_token());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "服务商任务异常终止";
    }
    std::lock_guard lock(state.mu);
    state.result = std::move(result);
    state.failure = std::move(failure);
    state.done = true;
    state.ended.notify_all();
  }

  // Joins a thread that has ended; leaves one that has not to end on its own.
  void release() {
    if (!thread_.joinable()) return;
    bool done;
    {
      std::lock_guard lock(state_->mu);
      done = state_->done;
    }
    if (done) thread_.join();
    else thread_.detach();
  }

  std::shared_ptr<State> state_;
  std::stop_callback<FireStop> link_;
  Thread thread_;
  bool timed_out_ = false;
};

class TranslationTask {
 public:
  TranslationTask(SessionManager sessions, std::shared_ptr<TranslationStore> store, std::chrono::milliseconds timeout,
                  SessionHandle session, ProviderConfig config, TranslationRequest request,
                  std::shared_ptr<const AIProvider> provider, Sender<TranslationUpdate> updates)
      : sessions_(std::move(sessions)),
        store_(std::move(store)),
        timeout_(timeout),
        session_(std::move(session)),
        request_(std::move(request)),
        provider_id_(std::move(config.provider)),
        api_key_(std::move(config.api_key)),
        model_(std::move(config.model)),
        provider_(std::move(provider)),
        updates_(std::move(updates)) {}

  void run() {
    started_ = Clock::now();
    chars_ = char_count(request_.text);
    log_session_start(SessionKind::Translation, session_.request_id, chars_, provider_id_);
    stream();
  }

  // Last resort when the task body itself threw.
  void crashed(std::string_view what) {
    fail_current(AppError::new_(ErrorCode::TranslationTaskFailed, "errors.translationFailed",
                                sanitize_external_error(what, {api_key_, trim(api_key_)}), true));
  }

 private:
  bool still_wanted() const { return !session_.is_cancelled() && sessions_.is_current(session_.request_id); }

  // The closing log line; a code of none is written "-".
  void log_outcome(std::string_view outcome, std::optional<std::string_view> code = std::nullopt) {
    log_session_outcome(SessionKind::Translation, session_.request_id, chars_, provider_id_, started_, outcome, code);
  }

  void stream() {
    auto channel = make_channel<StreamEvent>(kTranslationChannelCapacity);
    Receiver<StreamEvent>& stream_rx = channel.second;
    // The provider's time runs from its last piece, within the overall bound.
    const Deadline overall = deadline_after(std::max(timeout_, kTranslationOverallTimeout));
    auto next_deadline = [&]() -> Deadline {
      const Deadline gap = deadline_after(timeout_);
      if (!gap || !overall) return gap ? gap : overall;
      return std::min(*gap, *overall);
    };
    Deadline deadline = next_deadline();
    ProviderTask task(provider_, request_, std::move(channel.first), session_.token());
    const std::stop_token token = session_.token();
    std::optional<std::string> final_text;

    auto stop_cancelled = [&] {
      task.abort();
      stream_rx.close();
      task.join_until(Clock::now() + kProviderStopGrace);
      log_outcome("cancelled");
    };

    for (;;) {
      auto r = deadline ? stream_rx.recv_until(token, *deadline) : stream_rx.recv(token);
      switch (r.status) {
        case RecvStatus::Stopped:
          stop_cancelled();
          return;
        case RecvStatus::TimedOut:
          if (!task.timed_out()) {
            // The provider's time is up: stop it and read what it sent before, until its channel closes.
            task.time_out();
            continue;
          }
          // Nothing more is queued and the channel is still open. A provider that honours its token ends
          // within the grace and closes the channel; one that does not is left behind: the read ends here.
          if (task.join_until(Clock::now() + kProviderStopGrace)) continue;
          end_after_provider(task, final_text);
          return;
        case RecvStatus::Item: {
          if (!still_wanted()) {
            stop_cancelled();
            return;
          }
          StreamEvent& ev = *r.value;
          if (!task.timed_out()) deadline = next_deadline();
          if (ev.is_completed()) {
            final_text = std::move(ev.text);
            continue;
          }
          if (!send_update(TranslationUpdate{TranslationUpdate::Chunk{sequence_, std::move(ev.text)}})) {
            sessions_.cancel(std::string_view(session_.request_id));
            stop_cancelled();
            return;
          }
          ++sequence_;
          continue;
        }
        case RecvStatus::Closed:
          task.join_until(Clock::now() + kProviderStopGrace);
          end_after_provider(task, final_text);
          return;
      }
    }
  }

  // The provider has ended (or been left behind): its final text completes the translation, otherwise
  // its outcome is the failure.
  void end_after_provider(const ProviderTask& task, const std::optional<std::string>& final_text) {
    if (!still_wanted()) {
      log_outcome("cancelled");
      return;
    }
    if (final_text) complete_current(*final_text);
    else fail_current(task.to_error(api_key_));
  }

  bool send_update(TranslationUpdate update) {
    return updates_.send(std::move(update), session_.token()) == SendStatus::Sent;
  }

  void fail_current(AppError error) {
    bool sent = false;
    if (!session_.is_cancelled() && sessions_.finish(session_.request_id)) {
      const bool cancelled = error.is(ErrorCode::TranslationCancelled);
      const std::string code = error.code;
      sent = updates_.send(TranslationUpdate{TranslationUpdate::Failed{sequence_, std::move(error)}}) ==
             SendStatus::Sent;
      if (sent) {
        log_outcome(cancelled ? "cancelled" : "failed", code);
        return;
      }
    }
    log_outcome("cancelled");
  }

  void complete_current(const std::string& final_text) {
    std::string normalized = normalize_translation_output(final_text);
    const std::string& id = session_.request_id;

    std::unique_ptr<HistoryTransaction> txn;
    if (auto begun = store_->begin_history(session_.token()); begun) {
      txn = std::move(*begun);
    } else if (begun.error().cancelled) {
      log_outcome("cancelled");
      return;
    } else {
      LOGGER().log("ERROR", "创建历史事务失败 request_id=" + id + ": " + begun.error().text);
    }

    if (txn) {
      HistoryRecord record{request_.text, normalized, request_.source_lang, request_.target_lang, provider_id_,
                           model_};
      if (auto inserted = txn->insert(record, session_.token()); !inserted) {
        txn->rollback();
        txn.reset();
        if (inserted.error().cancelled) {
          log_outcome("cancelled");
          return;
        }
        LOGGER().log("ERROR", "保存翻译历史失败 request_id=" + id + ": " + inserted.error().text);
      }
    }

    if (session_.is_cancelled() || !sessions_.finish(id)) {
      if (txn) txn->rollback();
      log_outcome("cancelled");
      return;
    }

    if (txn) {
      if (auto committed = txn->commit(); !committed)
        LOGGER().log("ERROR", "提交翻译历史失败 request_id=" + id + ": " + committed.error());
    }

    const bool sent =
        updates_.send(TranslationUpdate{TranslationUpdate::Completed{sequence_, std::move(normalized)}}) ==
        SendStatus::Sent;
    log_outcome(sent ? "completed" : "cancelled");
  }

  SessionManager sessions_;
  std::shared_ptr<TranslationStore> store_;
  std::chrono::milliseconds timeout_;
  SessionHandle session_;
  TranslationRequest request_;
  std::string provider_id_;
  std::string api_key_;
  std::string model_;
  std::shared_ptr<const AIProvider> provider_;
  Sender<TranslationUpdate> updates_;
  Clock::time_point started_ = Clock::now();
  std::size_t chars_ = 0;
  std::uint64_t sequence_ = 1;
};

}  // namespace

void run_translation_task(SessionManager sessions, std::shared_ptr<TranslationStore> store,
                          std::chrono::milliseconds timeout, SessionHandle session, ProviderConfig config,
                          TranslationRequest request, std::shared_ptr<const AIProvider> provider,
                          Sender<TranslationUpdate> updates) {
  TranslationTask task(std::move(sessions), std::move(store), timeout, std::move(session), std::move(config),
                       std::move(request), std::move(provider), std::move(updates));
  try {
    task.run();
  } catch (const std::exception& e) {
    try { task.crashed(e.what()); } catch (...) {}
  } catch (...) {
    try { task.crashed("翻译任务异常终止"); } catch (...) {}
  }
}

}  // namespace tervia
