#include "utils/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

using namespace tervia;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(Deadline, AfterTimeout) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point late = Clock::time_point::max() - milliseconds(5);
  struct Case {
    std::string name;
    Clock::time_point now;
    milliseconds timeout;
    Deadline expected;
  };
  const Case cases[] = {
      {"a minute", now, milliseconds(60'000), now + milliseconds(60'000)},
      {"zero is up at once", now, milliseconds(0), now},
      {"negative is up at once", now, milliseconds(-1), now},
      {"most negative", now, milliseconds::min(), now},
      // Larger than the clock's range in its own unit: none rather than an overflow.
      {"largest timeout", now, milliseconds::max(), std::nullopt},
      {"past the clock's range", now, milliseconds(400LL * 24 * 3'600'000 * 365), std::nullopt},
      {"up to the clock's end", late, milliseconds(5), Clock::time_point::max()},
      {"one past the clock's end", late, milliseconds(6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deadline_after(c.timeout, c.now), c.expected) << c.name;
}

TEST(Deadline, WatchFiresOnCancelOrDeadline) {
  // A deadline already passed fires the token and counts as timed out.
  std::stop_source idle;
  CancelOrDeadline expired(idle.get_token(), deadline_after(milliseconds(0)), "截止计时测试");
  std::mutex m;
  std::condition_variable_any cv;
  {
    std::unique_lock lock(m);
    cv.wait(lock, expired.token(), [] { return false; });
  }
  expired.stop();
  EXPECT_TRUE(expired.timed_out());

  // Cancelling fires it without a time-out; a watch without a deadline only follows the cancel token.
  std::stop_source cancel;
  CancelOrDeadline open(cancel.get_token(), std::nullopt, "截止计时测试");
  EXPECT_FALSE(open.token().stop_requested());
  cancel.request_stop();
  EXPECT_TRUE(open.token().stop_requested());
  open.stop();
  EXPECT_FALSE(open.timed_out());

  // A watch stopped before its deadline never times out.
  std::stop_source quiet;
  CancelOrDeadline stopped(quiet.get_token(), deadline_after(milliseconds(60'000)), "截止计时测试");
  stopped.stop();
  EXPECT_FALSE(stopped.token().stop_requested());
  EXPECT_FALSE(stopped.timed_out());
}
