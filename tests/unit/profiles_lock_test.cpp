// The profile lock: one holder at a time, a waiter proceeds after release, an abandoned wait holds nothing.
#include <gtest/gtest.h>

#include "services/settings/profile_lock.hpp"
#include "support/bounded_wait.hpp"

using namespace tervia;

// The waiter has to be blocked or arriving while first is still held, so that moving first into a
// short scope is what lets it through.
TEST(ProfileLock, OnePermitAndHandOver) {
  ProfileLock lock;
  auto first = lock.acquire();
  EXPECT_FALSE(lock.try_acquire());

  // The latch opens just before the waiter calls acquire, so passing it shows that the thread is
  // running; the outcome is the same whether or not it is blocked yet.
  test::BoundedLatch waiting(1);
  bool entered = false;
  test::BoundedThread waiter([&] {
    waiting.count_down();
    auto p = lock.acquire();
    entered = true;
  });
  ASSERT_TRUE(waiting.wait());
  { auto released = std::move(first); }
  ASSERT_TRUE(waiter.join_within());
  EXPECT_TRUE(entered);
  // The waiter's permit was local to its lambda and was destroyed before the join returned, so the
  // lock is free again.
  EXPECT_TRUE(lock.try_acquire());
}

TEST(ProfileLock, AbandonedWaitTakesNothing) {
  ProfileLock lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  std::stop_source stop;
  std::optional<ProfileLock::Permit> got;
  test::BoundedLatch started(1);
  test::BoundedThread waiter([&] {
    started.count_down();
    got = lock.acquire(stop.get_token());
  });
  ASSERT_TRUE(started.wait());
  stop.request_stop();
  ASSERT_TRUE(waiter.join_within());
  // got is read after the join, so the two threads do not touch it at once; it is still empty
  // because held kept the permit throughout.
  EXPECT_FALSE(got);
  held.reset();
  EXPECT_TRUE(lock.try_acquire());
}
