/*
 * Runs detached background tasks and counts them in a state that each task co-owns, so a task may
 * outlive the group and `wait_idle` can block until the count returns to zero.
 */
#include "utils/task_group.hpp"

#include <exception>
#include <string>

#include "services/logger.hpp"
#include "utils/thread_start.hpp"

namespace tervia {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    // Counted before the thread starts, so a `wait_idle` right after `spawn` cannot miss the task;
    // a failed start takes the count back through `done`.
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto done = [state = state_] {
    std::lock_guard lock(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  };
  auto started = start_thread("后台任务", [fn = std::move(fn), done]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      LOGGER().log("ERROR", std::string("后台任务异常: ") + e.what());
    } catch (...) {
      LOGGER().log("ERROR", "后台任务异常: 未知异常");
    }
    fn = nullptr;  // release the task's captures before it counts as ended
    done();
  });
  if (!started) {
    done();
    return false;
  }
  started->detach();
  return true;
}

void TaskGroup::wait_idle() const {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace tervia
