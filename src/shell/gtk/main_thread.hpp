#pragma once
// Posting work to the GTK main loop, in order, from any thread.
#include <functional>
#include <future>
#include <thread>

namespace tervia::shell::gtk {

// Queues `fn` on the default main context (runs later, in posting order; never waits).
void post_main(std::function<void()> fn);

// Runs `fn` on the main thread: directly when already there, else posted and waited for.
template <class F>
auto call_on_main(std::thread::id main_id, F&& fn) -> decltype(fn()) {
  if (std::this_thread::get_id() == main_id) return fn();
  using R = decltype(fn());
  std::promise<R> promise;
  auto future = promise.get_future();
  post_main([&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise.set_value();
      } else {
        promise.set_value(fn());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return future.get();
}

}  // namespace tervia::shell::gtk
