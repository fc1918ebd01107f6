/*
 * Computes deadlines and runs the watch behind CancelOrDeadline. The constructor links the cancel
 * token to fire_ and, given a deadline, starts a thread that sleeps on Watch until stop() or the
 * deadline. Copies of a stop_source share one state, so either side fires the same token. The
 * destructor calls stop(), which joins the thread.
 */
#include "utils/deadline.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "services/logger.hpp"
#include "utils/thread_start.hpp"

namespace tervia {

using Clock = std::chrono::steady_clock;

Deadline deadline_after(std::chrono::milliseconds timeout, Clock::time_point now) {
  if (timeout.count() <= 0) return now;
  // Compared in milliseconds: converting the timeout to the clock's finer unit could itself overflow.
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return std::nullopt;
  return now + timeout;
}

struct CancelOrDeadline::Watch {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool timed_out = false;
  Thread thread;
};

CancelOrDeadline::CancelOrDeadline(std::stop_token cancel, Deadline deadline, std::string_view what)
    : watch_(std::make_shared<Watch>()) {
  link_.emplace(std::move(cancel), std::function<void()>([fire = fire_]() mutable { fire.request_stop(); }));
  if (!deadline) return;
  auto started = start_thread(what, [watch = watch_, fire = fire_, at = *deadline]() mutable {
    std::unique_lock lock(watch->mutex);
    // The predicate absorbs spurious wake-ups and lets a stop() that came first win even past the
    // deadline.
    if (watch->changed.wait_until(lock, at, [&] { return watch->stopped; })) return;
    // Set before firing, so an operation woken by the deadline already sees timed_out() as true.
    watch->timed_out = true;
    // Released first because request_stop runs callbacks on this thread, and one calling
    // timed_out() would lock the same mutex again.
    lock.unlock();
    fire.request_stop();
  });
  if (started) {
    watch_->thread = std::move(*started);
  } else {
    // Without a thread there is no deadline; the operation's own limits still bound it.
    LOGGER().log("ERROR", std::string(what) + "无法启动: " + started.error());
  }
}

CancelOrDeadline::~CancelOrDeadline() { stop(); }

void CancelOrDeadline::stop() {
  {
    std::lock_guard lock(watch_->mutex);
    watch_->stopped = true;
  }
  watch_->changed.notify_all();
  if (watch_->thread.joinable()) watch_->thread.join();
}

bool CancelOrDeadline::timed_out() const {
  std::lock_guard lock(watch_->mutex);
  return watch_->timed_out;
}

}  // namespace tervia
