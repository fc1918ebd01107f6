#include "utils/task_group.hpp"

#include <system_error>
#include <thread>

namespace tervia {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto done = [state = state_] {
    std::lock_guard lock(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), done]() mutable {
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;  // release the task's captures before it counts as ended
      done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    done();
    return false;
  }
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
