#pragma once
// Runs a function on a joinable thread with a chosen stack size and waits for it.
#include <cstddef>
#include <functional>
#include <string>

#include "utils/expected.hpp"

namespace tervia {

enum class StackThreadFailure { CannotCreate, Failed };

struct StackThreadError {
  StackThreadFailure kind;
  std::string text;  // the system error (CannotCreate) or the exception text (Failed)
};

// Creates the thread through pthread attributes with `stack_bytes` of stack, runs `fn` and joins it. An
// exception thrown by `fn` is caught inside the thread and reported as Failed.
Expected<void, StackThreadError> run_on_stack_thread(std::size_t stack_bytes, const std::function<void()>& fn);

// Ends the process at once with `line` on standard error and `code` (stdout flushed, no static destructors).
[[noreturn]] void die(const std::string& line, int code);

}  // namespace tervia
