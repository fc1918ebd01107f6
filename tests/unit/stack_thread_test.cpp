// The thread that builds the application context: its stack size, a failure inside it, and the way the
// process ends on such a failure (one line on standard error, exit code 101).
#include "utils/stack_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "support/bounded_wait.hpp"

using namespace tervia;

TEST(StackThread, RunsOnAThreadWithTheAskedStackAndWaitsForIt) {
  constexpr std::size_t kEightMiB = 8 * 1024 * 1024;
  std::size_t stack = 0;
  bool other_thread = false;
  Expected<void, StackThreadError> done;
  ASSERT_TRUE(test::returns_within([&] {
    const pthread_t caller = pthread_self();
    done = run_on_stack_thread(kEightMiB, [&] {
      other_thread = !pthread_equal(pthread_self(), caller);
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
      pthread_attr_destroy(&attr);
    });
  }));
  ASSERT_TRUE(done);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kEightMiB);
}

TEST(StackThread, AFailureInsideIsReportedWithItsText) {
  Expected<void, StackThreadError> done;
  ASSERT_TRUE(test::returns_within(
      [&] { done = run_on_stack_thread(8 * 1024 * 1024, [] { throw std::runtime_error("bad configuration"); }); }));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, StackThreadFailure::Failed);
  EXPECT_EQ(done.error().text, "bad configuration");
}

TEST(StackThread, AStackTooSmallToCreateIsReported) {
  // Below PTHREAD_STACK_MIN the attribute is refused: the thread cannot be created.
  auto done = run_on_stack_thread(1, [] {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, StackThreadFailure::CannotCreate);
  EXPECT_FALSE(done.error().text.empty());
}

TEST(StackThreadDeathTest, DieWritesOneLineAndExitsWithItsCode) {
  EXPECT_EXIT(die("generated application context failed while it was being created: bad", 101),
              ::testing::ExitedWithCode(101),
              "^generated application context failed while it was being created: bad\n$");
}
