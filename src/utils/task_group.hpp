#pragma once
// Background tasks that nobody awaits, each on a thread of its own, counted so that their owner (and the
// tests) can wait until every one of them has ended and released what it held.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tervia {

class TaskGroup {
 public:
  TaskGroup();

  // Runs `fn` on a new detached thread. An exception escaping `fn` is logged as one ERROR line
  // ("后台任务异常: <text>"); the task still counts as ended. Returns false, without running `fn`, when no
  // thread could be started.
  bool spawn(std::function<void()> fn);

  // Waits until no task of the group is running (the captures of each task already destroyed).
  void wait_idle() const;
  std::size_t running() const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tervia
