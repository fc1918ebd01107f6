#pragma once
// The worker pool that runs asynchronous commands and background tasks. It keeps a few threads alive and
// grows up to a limit when every thread is busy, so that a long task (a streaming translation, a speech
// request) never holds up a short one; threads above the base count leave after a while without work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "utils/thread_start.hpp"

namespace tervia {

class WorkerPool {
 public:
  static constexpr std::size_t kDefaultBaseThreads = 4;
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit WorkerPool(std::size_t base_threads = kDefaultBaseThreads, std::size_t max_threads = kDefaultMaxThreads,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs what is still queued, then joins every thread.
  ~WorkerPool();

  // Queues a task. False when the pool is stopping or no thread exists and none could be created; the task
  // is then not run (and is destroyed before this returns). A task's exception is caught and logged.
  bool submit(std::function<void()> task);

  // Threads alive right now (for tests).
  std::size_t thread_count() const;

 private:
  void worker_loop(std::size_t slot);
  void join_finished_locked(std::vector<Thread>& out);

  const std::size_t base_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<Thread> threads_;   // by slot; a finished slot's thread waits in finished_
  std::vector<std::size_t> free_slots_;
  std::vector<Thread> finished_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pool, created on first use and never destroyed (the process ends with _exit).
WorkerPool& async_runtime();

}  // namespace tervia
