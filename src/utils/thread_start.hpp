#pragma once
// The one way a thread is started here. Every thread of the program comes from `start_thread`, so that a
// thread that cannot be created is always a value (the system's error text) for the caller to act on, and
// nothing thrown inside a thread ever ends the process: what escapes its body is logged as one ERROR line.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "utils/expected.hpp"

namespace tervia {

// A started thread: join it or detach it before it is destroyed (as with std::thread, destroying a
// joinable one ends the process).
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend Expected<Thread, std::string> start_thread(std::string_view, std::function<void()>, std::size_t);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread, with `stack_bytes` of stack when not zero (else the system default).
// `what` names the thread in the ERROR line "线程异常结束 (<what>): <text>" written when an exception
// escapes `body`; bodies with failure behaviour of their own catch inside and never reach it. The error is
// the system's text when no thread could be created (then `body` is destroyed unrun before this returns).
Expected<Thread, std::string> start_thread(std::string_view what, std::function<void()> body,
                                           std::size_t stack_bytes = 0);

}  // namespace tervia
