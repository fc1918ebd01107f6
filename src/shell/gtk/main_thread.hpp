#pragma once
// Posting work to the GTK main loop, in order, from any thread.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "utils/expected.hpp"

namespace tervia::shell::gtk {

// How long a caller waits for the main thread to take up its call before giving up.
inline constexpr std::chrono::milliseconds kMainThreadWait{10000};

// Queues `fn` on the default main context (runs later, in posting order; never waits). An exception that
// escapes `fn` is logged as one ERROR line and the loop goes on.
void post_main(std::function<void()> fn);

// "the main thread did not answer within N s"; also logged as one ERROR line.
std::string main_thread_timeout(std::chrono::milliseconds waited);

// Runs `fn` on the main thread: directly when already there, else posted and waited for. When the main
// thread has not taken the call up within `wait` (it is blocked elsewhere), the call is withdrawn, `fn` never
// runs, and the answer is `on_timeout(text)`; once `fn` runs, its answer is always awaited.
template <class F, class T>
auto call_on_main_or(std::thread::id main_id, F&& fn, T&& on_timeout, std::chrono::milliseconds wait = kMainThreadWait)
    -> decltype(fn()) {
  if (std::this_thread::get_id() == main_id) return fn();
  using R = decltype(fn());
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  enum class Stage { Queued, Running, Done, Withdrawn };
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::Queued;
    std::optional<Stored> value;
    std::exception_ptr failure;
  };
  auto call = std::make_shared<Call>();
  // `fn` is reached only while the caller waits (the stage is Running, which the caller never withdraws),
  // so its captures by reference stay valid.
  post_main([call, &fn] {
    {
      std::lock_guard lock(call->mutex);
      if (call->stage == Stage::Withdrawn) return;
      call->stage = Stage::Running;
    }
    std::optional<Stored> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace(true);
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(call->mutex);
    call->value = std::move(value);
    call->failure = std::move(failure);
    call->stage = Stage::Done;
    call->changed.notify_all();
  });
  std::unique_lock lock(call->mutex);
  if (!call->changed.wait_for(lock, wait, [&] { return call->stage != Stage::Queued; })) {
    call->stage = Stage::Withdrawn;
    lock.unlock();
    return on_timeout(main_thread_timeout(wait));
  }
  call->changed.wait(lock, [&] { return call->stage == Stage::Done; });
  // Taken out here: the answer then lives on this thread only, whichever thread drops the call last.
  if (std::exception_ptr failure = std::move(call->failure)) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*call->value);
}

// call_on_main_or for calls answering a result with a text error: a timeout answers that error.
template <class F>
auto call_on_main(std::thread::id main_id, F&& fn, std::chrono::milliseconds wait = kMainThreadWait)
    -> decltype(fn()) {
  using R = decltype(fn());
  return call_on_main_or(
      main_id, std::forward<F>(fn), [](std::string text) -> R { return R(unexpected(std::move(text))); }, wait);
}

}  // namespace tervia::shell::gtk
