#include "utils/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

using namespace tervia;

TEST(WorkerPool, GrowsWhenEveryThreadIsBusy) {
  WorkerPool pool(1, 8);
  std::latch all(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.submit([&] {
      all.arrive_and_wait();  // only returns when four tasks run at once
      ++done;
    }));
  all.wait();
  EXPECT_GE(pool.thread_count(), 4u);
}

TEST(WorkerPool, NeverGrowsBeyondItsLimitAndRunsEverything) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, 2);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
    EXPECT_LE(pool.thread_count(), 2u);
  }  // the destructor runs what is still queued
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, ATaskThatThrowsDoesNotStopThePool) {
  WorkerPool pool(1, 1);
  std::latch ran(1);
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("x"); }));
  ASSERT_TRUE(pool.submit([] { throw 1; }));
  ASSERT_TRUE(pool.submit([&] { ran.count_down(); }));
  ran.wait();
}

TEST(WorkerPool, ExtraThreadsLeaveWhenIdle) {
  WorkerPool pool(1, 4, std::chrono::milliseconds(20));
  std::latch all(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { all.arrive_and_wait(); }));
  all.wait();
  for (int i = 0; i < 500 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.thread_count(), 1u);
  std::latch again(1);
  ASSERT_TRUE(pool.submit([&] { again.count_down(); }));  // also joins the threads that left
  again.wait();
}
