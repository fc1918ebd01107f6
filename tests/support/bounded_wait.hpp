#pragma once
// Bounded waits for tests of concurrent code: a regression that never signals fails the test within a bound
// instead of hanging the run until the outer time limit.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <thread>
#include <utility>

namespace tervia::test {

// Generous: only a fault, never a slow machine, should reach it.
inline constexpr std::chrono::seconds kWaitBound{10};

// Ends the process for a wait that can be neither completed nor abandoned safely.
[[noreturn]] inline void end_blocked_run(const char* what, const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: %s after %llds; ending the test run\n", where.file_name(),
               static_cast<unsigned>(where.line()), what, static_cast<long long>(kWaitBound.count()));
  std::fflush(stderr);
  std::abort();
}

// A countdown latch whose waits give up after a bound.
class BoundedLatch {
 public:
  explicit BoundedLatch(std::ptrdiff_t count) : count_(count) {}

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ -= n;
    if (count_ <= 0) opened_.notify_all();
  }
  // True once the count reached zero; false when the bound passed first.
  [[nodiscard]] bool wait(std::chrono::nanoseconds bound = kWaitBound) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, bound, [&] { return count_ <= 0; });
  }
  [[nodiscard]] bool arrive_and_wait(std::chrono::nanoseconds bound = kWaitBound) {
    count_down();
    return wait(bound);
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::ptrdiff_t count_;
};

// Checks `done` until it holds; false when the bound passed first.
template <class Predicate>
[[nodiscard]] bool eventually(Predicate&& done, std::chrono::nanoseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A test thread whose join is bounded. A body still running when the thread is destroyed (after a failed
// `join_within`, or an assertion that left the test early) can be neither joined nor left behind, since it
// uses the test's locals: the process ends with a message instead of hanging.
class BoundedThread {
 public:
  template <class Body>
  explicit BoundedThread(Body&& body, std::source_location where = std::source_location::current())
      : where_(where),
        ended_(std::make_shared<BoundedLatch>(1)),
        thread_([ended = ended_, body = std::forward<Body>(body)]() mutable {
          body();
          ended->count_down();
        }) {}
  BoundedThread(BoundedThread&&) noexcept = default;
  BoundedThread& operator=(BoundedThread&&) = delete;

  // True once the body ended and the thread was joined; false when the bound passed first.
  [[nodiscard]] bool join_within(std::chrono::nanoseconds bound = kWaitBound) {
    if (!ended_->wait(bound)) {
      timed_out_ = true;
      return false;
    }
    thread_.join();
    return true;
  }

  ~BoundedThread() {
    if (!thread_.joinable()) return;
    if (!timed_out_ && ended_->wait()) {
      thread_.join();
      return;
    }
    end_blocked_run("a test thread is still blocked", where_);
  }

 private:
  std::source_location where_;
  std::shared_ptr<BoundedLatch> ended_;
  std::thread thread_;
  bool timed_out_ = false;
};

// Runs a blocking call of the code under test (a join, or a wait it offers without a bound) on a helper
// thread; true when it returned within the bound. A call that never returns ends the process (see above).
template <class Call>
[[nodiscard]] bool returns_within(Call&& call, std::chrono::nanoseconds bound = kWaitBound,
                                  std::source_location where = std::source_location::current()) {
  BoundedThread waiter(std::forward<Call>(call), where);
  return waiter.join_within(bound);
}

// The value of `future` once it is ready. One still pending after the bound ends the process: its producer
// uses the test's locals, and a future of std::async would block on destruction anyway.
template <class Future>
decltype(auto) get_within(Future& future, std::source_location where = std::source_location::current()) {
  if (future.wait_for(kWaitBound) != std::future_status::ready) end_blocked_run("a result is still pending", where);
  return future.get();
}

}  // namespace tervia::test
