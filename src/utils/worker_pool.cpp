/*
 * Hands queued tasks to threads that share one mutex-guarded state. submit() queues a task and may
 * start a thread in a slot; worker_loop() takes tasks in order and runs them unlocked. A thread
 * leaving before shutdown parks its own handle in finished_, and the next submit() or the
 * destructor joins it.
 */
#include "utils/worker_pool.hpp"

#include <exception>
#include <string>

#include "services/logger.hpp"

namespace tervia {

WorkerPool::WorkerPool(std::size_t base_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : base_threads_(base_threads == 0 ? 1 : base_threads),
      max_threads_(max_threads < base_threads_ ? base_threads_ : max_threads),
      idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::vector<Thread> to_join;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Slots whose thread has already moved to finished_ are not joinable and are skipped here.
    for (auto& t : threads_)
      if (t.joinable()) to_join.push_back(std::move(t));
    join_finished_locked(to_join);
  }
  wake_.notify_all();
  // Joined without the lock, since the workers need it to drain the queue and exit.
  for (auto& t : to_join) t.join();
}

void WorkerPool::join_finished_locked(std::vector<Thread>& out) {
  for (auto& t : finished_) out.push_back(std::move(t));
  finished_.clear();
}

bool WorkerPool::submit(std::function<void()> task) {
  std::vector<Thread> to_join;
  bool accepted = false;
  {
    std::unique_lock lock(mutex_);
    join_finished_locked(to_join);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      accepted = true;
      // Compares with the queue length because a notified thread counts as idle until it wakes:
      // with one idle thread and two tasks queued, a second thread is started.
      if (idle_ < queue_.size() && alive_ < max_threads_) {
        std::size_t slot;
        if (!free_slots_.empty()) {
          slot = free_slots_.back();
          free_slots_.pop_back();
        } else {
          slot = threads_.size();
          threads_.emplace_back();
        }
        if (auto started = start_thread("工作线程", [this, slot] { worker_loop(slot); })) {
          // The new thread blocks on mutex_ until submit() releases it, so its slot is filled
          // before it can exit.
          threads_[slot] = std::move(*started);
          ++alive_;
        } else {
          free_slots_.push_back(slot);
          if (alive_ == 0) {  // nobody would ever run it
            task = std::move(queue_.back());
            queue_.pop_back();
            accepted = false;
          }
        }
      }
    }
    // Notified under the lock: once it is released the task may finish and the pool may be gone.
    if (accepted) wake_.notify_one();
  }
  for (auto& t : to_join) t.join();
  return accepted;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void WorkerPool::worker_loop(std::size_t slot) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      // Checked only once the queue is empty, so stopping still runs queued tasks.
      if (stopping_) break;
      ++idle_;
      const bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // With a base of 4 and 5 alive, the first to time out leaves and the next stays, as alive_
      // drops under the same lock.
      if (!woke && alive_ > base_threads_) break;  // an extra thread without work leaves
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      LOGGER().log("ERROR", std::string("后台任务异常: ") + e.what());
    } catch (...) {
      LOGGER().log("ERROR", "后台任务异常");
    }
    task = nullptr;  // captured state is released outside the lock
    lock.lock();
  }
  --alive_;
  // When stopping, the destructor has already taken the handles out of threads_.
  if (!stopping_) {
    // Hand our own thread object to whoever submits next (or to the destructor) to join.
    finished_.push_back(std::move(threads_[slot]));
    free_slots_.push_back(slot);
  }
}

WorkerPool& async_runtime() {
  static WorkerPool* const pool = new WorkerPool();
  return *pool;
}

}  // namespace tervia
