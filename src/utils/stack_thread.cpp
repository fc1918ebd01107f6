#include "utils/stack_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace tervia {

namespace {
struct ThreadArgs {
  const std::function<void()>* fn;
  bool failed = false;
  std::string what;
};

void* thread_main(void* raw) {
  auto* args = static_cast<ThreadArgs*>(raw);
  try {
    (*args->fn)();
  } catch (const std::exception& e) {
    args->failed = true;
    args->what = e.what();
  } catch (...) {
    args->failed = true;
    args->what = "unknown exception";
  }
  return nullptr;
}
}  // namespace

Expected<void, StackThreadError> run_on_stack_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return unexpected(StackThreadError{StackThreadFailure::CannotCreate, std::strerror(rc)});
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadArgs args{&fn};
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0) return unexpected(StackThreadError{StackThreadFailure::CannotCreate, std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (args.failed) return unexpected(StackThreadError{StackThreadFailure::Failed, std::move(args.what)});
  return {};
}

void die(const std::string& line, int code) {
  std::fflush(stdout);
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(code);
}

}  // namespace tervia
