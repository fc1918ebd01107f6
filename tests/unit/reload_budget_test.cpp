/*
 * Exercises a limiter that allows three reloads close together and, after refusing a fourth,
 * refuses for good. Times are passed in, so nothing here sleeps or depends on the real clock.
 */
#include "shell/reload_budget.hpp"

#include <gtest/gtest.h>

using tervia::shell::ReloadBudget;
using namespace std::chrono_literals;

TEST(ReloadBudget, AFewReloadsAMinuteThenNoneForGood) {
  ReloadBudget budget;
  const auto t0 = ReloadBudget::Clock::time_point{} + 1h;
  EXPECT_TRUE(budget.allow_reload(t0));
  EXPECT_TRUE(budget.allow_reload(t0 + 1s));
  EXPECT_TRUE(budget.allow_reload(t0 + 2s));
  // Using the last allowed reload does not spend the budget; the first refusal does.
  EXPECT_FALSE(budget.spent());
  EXPECT_FALSE(budget.allow_reload(t0 + 3s));
  EXPECT_TRUE(budget.spent());
  EXPECT_FALSE(budget.allow_reload(t0 + 1h));  // once spent, a page is never reloaded again
}

TEST(ReloadBudget, TerminationsSpreadOverTimeAlwaysReload) {
  ReloadBudget budget;
  auto t = ReloadBudget::Clock::time_point{} + 1h;
  // At 25 s apart, the fourth reload comes 75 s after the first, so more than three never fall
  // within one minute.
  for (int i = 0; i < 20; ++i, t += 25s) EXPECT_TRUE(budget.allow_reload(t)) << i;
  EXPECT_FALSE(budget.spent());
}
