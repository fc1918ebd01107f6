/*
 * Runs a function on a thread with a chosen stack size while the caller blocks, turning a failed
 * start or an escaped exception into an error value, and offers an immediate process exit.
 */
#include "utils/stack_thread.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>

#include "utils/thread_start.hpp"

namespace tervia {

Expected<void, StackThreadError> run_on_stack_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
  // Written by the thread, read after the join.
  std::optional<std::string> failure;
  auto started = start_thread("应用上下文", [&] {
    try {
      fn();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  }, stack_bytes);
  if (!started) return unexpected(StackThreadError{StackThreadFailure::CannotCreate, std::move(started).error()});
  started->join();
  if (failure) return unexpected(StackThreadError{StackThreadFailure::Failed, std::move(*failure)});
  return {};
}

// `_exit` skips stdio's own flushing, so stdout is flushed first; `write` then sends the line
// unbuffered.
void die(const std::string& line, int code) {
  std::fflush(stdout);
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(code);
}

}  // namespace tervia
