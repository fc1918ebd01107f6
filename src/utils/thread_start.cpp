/*
 * Wraps pthread creation so that failure comes back as text and an exception from the body ends in
 * the log. `start_thread` packs name and body into a heap `Start`, which the new thread takes over
 * in `thread_main`. `Thread` then holds the handle until `join` or `detach` settles it.
 */
#include "utils/thread_start.hpp"

#include <cstring>
#include <exception>
#include <memory>

#include "services/logger.hpp"

namespace tervia {

namespace {

struct Start {
  std::string what;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  try {
    start->body();
  } catch (const std::exception& e) {
    LOGGER().log("ERROR", "线程异常结束 (" + start->what + "): " + e.what());
  } catch (...) {
    LOGGER().log("ERROR", "线程异常结束 (" + start->what + "): 未知异常");
  }
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
  // Just one object may stay responsible for the handle.
  other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) std::terminate();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(handle_);
}

Expected<Thread, std::string> start_thread(std::string_view what, std::function<void()> body,
                                           std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return unexpected(std::string(std::strerror(rc)));
  int rc = stack_bytes ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
  Thread thread;
  Start* start = nullptr;
  if (rc == 0) {
    try {
      start = new Start{std::string(what), std::move(body)};
    } catch (const std::bad_alloc&) {
      rc = ENOMEM;
    }
  }
  // After a successful create `start` belongs to the new thread, which may already have freed it;
  // it may be deleted here on failure alone.
  if (rc == 0) rc = pthread_create(&thread.handle_, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return unexpected(std::string(std::strerror(rc)));
  }
  // Set after success, since the destructor of a joinable Thread terminates the process.
  thread.joinable_ = true;
  return thread;
}

}  // namespace tervia
