// The translation task and its provider task: one translation from the provider's stream to the updates
// that the command's event bridge turns into events.
#include <exception>
#include <utility>

#include "services/logger.hpp"
#include "config/prompts.hpp"
#include "services/provider_registry.hpp"
#include "services/translation_service.hpp"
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
  // A missing receiver and a fired stop look the same to the provider: both come back as false.
  bool send(StreamEvent event) override { return tx_.send(std::move(event), abort_) == SendStatus::Sent; }

 private:
  Sender<StreamEvent> tx_;
  std::stop_token abort_;
};

// Copies of a stop source share one stop state, so firing this copy also stops the `abort_` it was
// made from.
struct FireStop {
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// `translate_stream` on a thread of its own. Stopping it fires the token the provider watches and the
// one its sends watch; the session token is linked to the same source.
class ProviderTask {
 public:
  // If the session token has already fired, the callback runs while `link_` is being built, so the
  // provider starts with its stop already requested.
  ProviderTask(std::shared_ptr<const AIProvider> provider, TranslationRequest request, Sender<StreamEvent> tx,
               std::stop_token session_token)
      : link_(std::move(session_token), FireStop{abort_}) {
    // The closure captures `this` and the thread writes into the object, so a ProviderTask must
    // stay at one address; the deleted copy operations ensure that. The closure also takes the
    // only stream sender, which lets the channel close once the provider's side is finished with
    // it.
    auto started = start_thread("服务商任务", [this, provider = std::move(provider), request = std::move(request),
                                               tx = std::move(tx)]() mutable {
      body(*provider, std::move(request), std::move(tx));
    });
    if (started)
      thread_ = std::move(*started);
    else
      failure_ = "无法启动服务商任务: " + started.error();
  }
  // Stop before joining: a provider still waiting for input or for channel room would otherwise
  // hold up the join. The join also ends the thread's use of the members before they are
  // destroyed, including when an exception unwinds `stream`.
  ~ProviderTask() {
    abort();
    join();
  }
  ProviderTask(const ProviderTask&) = delete;
  ProviderTask& operator=(const ProviderTask&) = delete;

  void abort() { abort_.request_stop(); }
  void time_out() {
    timed_out_ = true;
    abort();
  }
  bool timed_out() const { return timed_out_; }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // The task's result; valid after `join`.
  AppError to_error(std::string_view api_key) const {
    // Both forms of the key go to the sanitizer, since a message that quotes the trimmed key need
    // not contain the untrimmed one.
    const std::string sent_key = trim(api_key);
    // Checked first because a timeout works by stopping the provider, which may then report a
    // cancellation; in any other order the user could see "cancelled" for a request that ran out
    // of time.
    if (timed_out_)
      return AppError::new_("TRANSLATION_TIMEOUT", "errors.translationFailed", "翻译请求超时，请重试", true);
    if (failure_)
      return AppError::new_("TRANSLATION_TASK_FAILED", "errors.translationFailed",
                            sanitize_external_error(*failure_, {api_key, sent_key}), true);
    if (result_ && !*result_) {
      const AIError& e = result_->error();
      if (e.is_cancelled())
        return AppError::new_("TRANSLATION_CANCELLED", "errors.translationFailed", e.text, false);
      return AppError::new_("TRANSLATION_FAILED", "errors.translationFailed",
                            sanitize_external_error(e.display(), {api_key, sent_key}), true);
    }
    // Reached when the provider returned success, yet the caller saw no completed event and so has
    // no final text.
    return AppError::new_("TRANSLATION_FAILED", "errors.translationFailed", "翻译流未返回完成事件", true);
  }

 private:
  // Runs on the provider thread. Everything thrown is caught here and kept in `failure_`, so it
  // reaches `to_error` after the join instead of escaping the thread.
  void body(const AIProvider& provider, TranslationRequest request, Sender<StreamEvent> tx) {
    try {
      auto sender = std::make_unique<ChannelStreamSender>(std::move(tx), abort_.get_token());
      result_ = provider.translate_stream(std::move(request), std::move(sender), abort_.get_token());
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "服务商任务异常终止";
    }
  }

  // Must stay declared before `link_`, whose initializer copies it; members are built in
  // declaration order.
  std::stop_source abort_;
  std::stop_callback<FireStop> link_;
  Thread thread_;
  // Written by the task's thread, read after `join`.
  std::optional<Expected<void, AIError>> result_;
  std::optional<std::string> failure_;
  bool timed_out_ = false;
};

// No value means no time limit, and `stream` then waits on the session token alone. A negative
// timeout gives the current time, so it expires at once.
std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout.count() < 0) return now;
  if (std::chrono::duration_cast<Clock::duration>(timeout) > Clock::time_point::max() - now) return std::nullopt;
  return now + timeout;
}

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
    LOGGER().log("INFO", "翻译会话开始 request_id=" + session_.request_id + " input_chars=" + std::to_string(chars_) +
                             " provider=" + provider_id_);
    stream();
  }

  // Last resort when the task body itself threw.
  void crashed(std::string_view what) {
    fail_current(AppError::new_("TRANSLATION_TASK_FAILED", "errors.translationFailed",
                                sanitize_external_error(what, {api_key_, trim(api_key_)}), true));
  }

 private:
  // Asks both questions because a session can lose its place as the current one without its own
  // token having fired.
  bool still_wanted() const { return !session_.is_cancelled() && sessions_.is_current(session_.request_id); }

  void log_outcome(std::string_view outcome, std::string_view code) {
    log_translation_outcome(session_.request_id, chars_, provider_id_, started_, outcome, code);
  }

  // Reads the provider's events until the channel closes, forwarding chunks at once and holding
  // the final text back. The outcome is decided only on close, so a completed event that was
  // queued before a timeout still leads to a completed translation.
  void stream() {
    auto [stream_tx, stream_rx] = make_channel<StreamEvent>(kTranslationChannelCapacity);
    const auto deadline = deadline_after(timeout_);
    ProviderTask task(provider_, request_, std::move(stream_tx), session_.token());
    const std::stop_token token = session_.token();
    std::optional<std::string> final_text;

    // Abort and close come before the join, so a provider blocked on a full channel is released
    // and the join can finish. No update is sent on this path, only the log line.
    auto stop_cancelled = [&] {
      task.abort();
      stream_rx.close();
      task.join();
      log_outcome("cancelled", "-");
    };

    for (;;) {
      // The deadline is dropped after the first timeout; it has already passed and would keep
      // cutting short the reading of what is left in the channel.
      auto r = (deadline && !task.timed_out()) ? stream_rx.recv_until(token, *deadline) : stream_rx.recv(token);
      switch (r.status) {
        case RecvStatus::Stopped:
          stop_cancelled();
          return;
        case RecvStatus::TimedOut:
          // The provider's time is up: stop it and keep reading what it sent before, until its channel closes.
          task.time_out();
          continue;
        case RecvStatus::Item: {
          if (!still_wanted()) {
            stop_cancelled();
            return;
          }
          StreamEvent& ev = *r.value;
          if (ev.is_completed()) {
            final_text = std::move(ev.text);
            continue;
          }
          // A failed send means the receiver is gone or the session was stopped, so there is
          // nobody to translate for and the session is cancelled as well.
          if (!send_update(TranslationUpdate{TranslationUpdate::Chunk{sequence_, std::move(ev.text)}})) {
            sessions_.cancel(std::string_view(session_.request_id));
            stop_cancelled();
            return;
          }
          ++sequence_;
          continue;
        }
        case RecvStatus::Closed: {
          // The channel can close before the provider's return value has been stored, so the
          // result may be read only after this join.
          task.join();
          if (!still_wanted()) {
            log_outcome("cancelled", "-");
            return;
          }
          // A final text takes precedence over the task's result; `to_error` is consulted only
          // without one.
          if (final_text) complete_current(*final_text);
          else fail_current(task.to_error(api_key_));
          return;
        }
      }
    }
  }

  bool send_update(TranslationUpdate update) {
    return updates_.send(std::move(update), session_.token()) == SendStatus::Sent;
  }

  // `finish` decides whether this task may still report. If the session was cancelled or `finish`
  // refuses, the error is dropped and the outcome is logged as cancelled.
  void fail_current(AppError error) {
    bool sent = false;
    if (!session_.is_cancelled() && sessions_.finish(session_.request_id)) {
      // Copied now because the error is moved into the update, while the log line below still
      // needs its code.
      const std::string code = error.code;
      sent = updates_.send(TranslationUpdate{TranslationUpdate::Failed{sequence_, std::move(error)}}) ==
             SendStatus::Sent;
      if (sent) {
        log_outcome(code == "TRANSLATION_CANCELLED" ? "cancelled" : "failed", code);
        return;
      }
    }
    log_outcome("cancelled", "-");
  }

  // Saves the history row and delivers the result. The order is insert, `finish`, commit, send:
  // the row stays uncommitted until the session is known to be wanted, so a cancelled translation
  // leaves no history. Database errors are only logged, and the user still gets the text.
  void complete_current(const std::string& final_text) {
    std::string normalized = normalize_translation_output(final_text);
    const std::string& id = session_.request_id;

    std::unique_ptr<HistoryTransaction> txn;
    if (auto begun = store_->begin_history(session_.token()); begun) {
      txn = std::move(*begun);
    } else if (begun.error().cancelled) {
      log_outcome("cancelled", "-");
      return;
    } else {
      LOGGER().log("ERROR", "创建历史事务失败 request_id=" + id + ": " + begun.error().text);
    }

    if (txn) {
      HistoryRecord record{request_.text, normalized, request_.source_lang, request_.target_lang, provider_id_,
                           model_};
      if (auto inserted = txn->insert(record, session_.token()); !inserted) {
        txn->rollback();
        // With `txn` empty, the later rollback and commit steps are skipped, and the translation
        // goes on without a history row.
        txn.reset();
        if (inserted.error().cancelled) {
          log_outcome("cancelled", "-");
          return;
        }
        LOGGER().log("ERROR", "保存翻译历史失败 request_id=" + id + ": " + inserted.error().text);
      }
    }

    // The last point at which a cancellation can still undo the row; after this the commit goes
    // ahead.
    if (session_.is_cancelled() || !sessions_.finish(id)) {
      if (txn) txn->rollback();
      log_outcome("cancelled", "-");
      return;
    }

    if (txn) {
      if (auto committed = txn->commit(); !committed)
        LOGGER().log("ERROR", "提交翻译历史失败 request_id=" + id + ": " + committed.error());
    }

    const bool sent =
        updates_.send(TranslationUpdate{TranslationUpdate::Completed{sequence_, std::move(normalized)}}) ==
        SendStatus::Sent;
    // If the receiver has gone by now, the outcome is logged as cancelled although the history row
    // may already be committed.
    log_outcome(sent ? "completed" : "cancelled", "-");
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
  // Set again in `run`; the initial value keeps the elapsed time meaningful if a crash is reported
  // before that.
  Clock::time_point started_ = Clock::now();
  std::size_t chars_ = 0;
  // The number of the next update. It grows only after a chunk was sent, and the closing update
  // takes the next value: after chunks 1, 2 and 3, Completed or Failed carries 4.
  std::uint64_t sequence_ = 1;
};

}  // namespace

void log_translation_outcome(std::string_view request_id, std::size_t input_chars, std::string_view provider,
                             std::chrono::steady_clock::time_point started, std::string_view outcome,
                             std::string_view code) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  LOGGER().log("INFO", "翻译会话结束 request_id=" + std::string(request_id) +
                           " input_chars=" + std::to_string(input_chars) + " provider=" + std::string(provider) +
                           " elapsed_ms=" + std::to_string(elapsed) + " outcome=" + std::string(outcome) +
                           " code=" + std::string(code));
}

void run_translation_task(SessionManager sessions, std::shared_ptr<TranslationStore> store,
                          std::chrono::milliseconds timeout, SessionHandle session, ProviderConfig config,
                          TranslationRequest request, std::shared_ptr<const AIProvider> provider,
                          Sender<TranslationUpdate> updates) {
  // Built outside the try block so that it still exists in the handlers, which need its session,
  // key and update channel to report the crash.
  TranslationTask task(std::move(sessions), std::move(store), timeout, std::move(session), std::move(config),
                       std::move(request), std::move(provider), std::move(updates));
  try {
    task.run();
  } catch (const std::exception& e) {
    // Reporting builds strings, logs and sends, so it can throw too; the inner catch keeps that
    // from leaving the function.
    try { task.crashed(e.what()); } catch (...) {}
  } catch (...) {
    try { task.crashed("翻译任务异常终止"); } catch (...) {}
  }
}

}  // namespace tervia
