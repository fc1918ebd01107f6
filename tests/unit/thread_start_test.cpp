// The one way threads are started: a failure to start is a value, and nothing thrown inside a thread is lost
// or ends the process.
#include "utils/thread_start.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "services/logger.hpp"
#include "support/bounded_wait.hpp"

using namespace tervia;

namespace {

// Counts matching lines instead of just finding one, so that an exception logged twice is noticed.
int error_lines_with(std::string_view text) {
  int n = 0;
  for (const auto& e : LOGGER().get_logs())
    if (e.level == "ERROR" && e.message.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(StartThread, RunsOnAThreadOfItsOwnWithTheAskedStack) {
  constexpr std::size_t kStack = 4 * 1024 * 1024;
  const pthread_t caller = pthread_self();
  bool other = false;
  std::size_t stack = 0;
  auto thread = start_thread("test", [&] {
    // These plain variables are written on the new thread and read only after join, which orders
    // the writes before the reads.
    other = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    // Fills attr with the values of the running thread. It also initialises attr, so it has to be
    // destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }, kStack);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->joinable());
  ASSERT_TRUE(test::returns_within([&] { thread->join(); }));
  EXPECT_FALSE(thread->joinable());
  EXPECT_TRUE(other);
  // The system may give more stack than was asked for, but not less.
  EXPECT_GE(stack, kStack);
}

TEST(StartThread, AnExceptionEscapingTheBodyIsLoggedOnceWithItsText) {
  LOGGER().clear();
  for (int kind = 0; kind < 2; ++kind) {
    // Round 0 throws an exception with a text, round 1 an int without one.
    auto thread = start_thread("probe", [kind] {
      if (kind == 0) throw std::runtime_error("lost connection");
      throw 7;
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE(test::returns_within([&] { thread->join(); }));
  }
  EXPECT_EQ(error_lines_with("线程异常结束 (probe): lost connection"), 1);
  EXPECT_EQ(error_lines_with("线程异常结束 (probe): 未知异常"), 1);
}

TEST(StartThread, AThreadThatCannotStartIsAnErrorAndItsBodyIsReleasedUnrun) {
  auto held = std::make_shared<int>(1);
  std::atomic<bool> ran{false};
  // Asking for a one-byte stack forces the failure without using up the machine's threads.
  auto thread = start_thread("test", [held, &ran] { ran = true; }, 1);  // below the smallest stack
  ASSERT_FALSE(thread);
  EXPECT_FALSE(thread.error().empty());
  // Only the test's own pointer is left, so the body and its captures were destroyed.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran.load());
}

TEST(StartThread, ADetachedThreadRunsToItsEnd) {
  // Shared, because the detached thread cannot be joined and may still be running when the test
  // returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = start_thread("test", [done] { done->store(true); });
  ASSERT_TRUE(thread);
  thread->detach();
  EXPECT_FALSE(thread->joinable());
  EXPECT_TRUE(test::eventually([&] { return done->load(); }));
}
