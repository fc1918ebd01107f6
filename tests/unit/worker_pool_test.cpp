#include "utils/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/bounded_wait.hpp"

using namespace tervia;
using test::BoundedLatch;

TEST(WorkerPool, GrowsWhenEveryThreadIsBusy) {
  BoundedLatch all(4);  // before the pool: its tasks use it until the pool is gone
  WorkerPool pool(1, 8);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.submit([&] {
      (void)all.arrive_and_wait();  // only returns early when four tasks run at once
    }));
  ASSERT_TRUE(all.wait());
  EXPECT_GE(pool.thread_count(), 4u);
}

TEST(WorkerPool, NeverGrowsBeyondItsLimitAndRunsEverything) {
  std::atomic<int> done{0};
  auto pool = std::make_unique<WorkerPool>(1, 2);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool->submit([&] { ++done; }));
  EXPECT_LE(pool->thread_count(), 2u);
  ASSERT_TRUE(test::returns_within([&] { pool.reset(); }));  // the destructor runs what is still queued
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, ATaskThatThrowsDoesNotStopThePool) {
  BoundedLatch ran(1);
  WorkerPool pool(1, 1);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("x"); }));
  ASSERT_TRUE(pool.submit([] { throw 1; }));
  ASSERT_TRUE(pool.submit([&] { ran.count_down(); }));
  ASSERT_TRUE(ran.wait());
}

TEST(WorkerPool, ExtraThreadsLeaveWhenIdle) {
  BoundedLatch all(3);
  BoundedLatch again(1);
  WorkerPool pool(1, 4, std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { (void)all.arrive_and_wait(); }));
  ASSERT_TRUE(all.wait());
  EXPECT_TRUE(test::eventually([&] { return pool.thread_count() == 1; }));
  EXPECT_EQ(pool.thread_count(), 1u);
  ASSERT_TRUE(pool.submit([&] { again.count_down(); }));  // also joins the threads that left
  ASSERT_TRUE(again.wait());
}
