/*
 * Checks that a group of background tasks runs each task it accepts, that waiting for idle returns
 * once they have ended, and that an exception in a task ends in the log instead of escaping.
 */
#include "utils/task_group.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "services/logger.hpp"
#include "support/bounded_wait.hpp"

using namespace tervia;

TEST(TaskGroup, ATaskThatThrowsIsLoggedWithItsTextAndStillEnds) {
  LOGGER().clear();
  TaskGroup group;
  // The task's copy raises the count to 2, so 1 afterwards shows that the copy was released.
  auto held = std::make_shared<int>(1);
  ASSERT_TRUE(group.spawn([held] { throw std::runtime_error("database is locked"); }));
  // Not a std::exception, so there is no text to take and the log line falls back to a fixed
  // wording.
  ASSERT_TRUE(group.spawn([] { throw 3; }));
  ASSERT_TRUE(test::returns_within([&] { group.wait_idle(); }));
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(held.use_count(), 1);  // the task's captures are gone once it counts as ended
  int with_text = 0, unknown = 0;
  for (const auto& e : LOGGER().get_logs()) {
    if (e.level != "ERROR") continue;
    if (e.message == "后台任务异常: database is locked") ++with_text;
    if (e.message == "后台任务异常: 未知异常") ++unknown;
  }
  EXPECT_EQ(with_text, 1);
  EXPECT_EQ(unknown, 1);
}

TEST(TaskGroup, EveryTaskRunsAndIsAwaited) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(group.spawn([&] { ++ran; }));
  ASSERT_TRUE(test::returns_within([&] { group.wait_idle(); }));
  EXPECT_EQ(ran.load(), 50);
}
