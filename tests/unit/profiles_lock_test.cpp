// The profile lock: one holder at a time, a waiter proceeds after release, an abandoned wait holds nothing.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "services/settings/profile_lock.hpp"

using namespace tervia;

TEST(ProfileLock, OnePermitAndHandOver) {
  ProfileLock lock;
  auto first = lock.acquire();
  EXPECT_FALSE(lock.try_acquire());

  std::latch waiting(1);
  bool entered = false;
  std::jthread waiter([&] {
    waiting.count_down();
    auto p = lock.acquire();
    entered = true;
  });
  waiting.wait();
  { auto released = std::move(first); }
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(lock.try_acquire());
}

TEST(ProfileLock, AbandonedWaitTakesNothing) {
  ProfileLock lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  std::stop_source stop;
  std::optional<ProfileLock::Permit> got;
  std::latch started(1);
  std::jthread waiter([&] {
    started.count_down();
    got = lock.acquire(stop.get_token());
  });
  started.wait();
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);
  held.reset();
  EXPECT_TRUE(lock.try_acquire());
}
