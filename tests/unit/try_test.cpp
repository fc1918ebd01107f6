/*
 * Exercises TRY and TRY_MAP through small functions whose success is picked by a flag. An error
 * leaves the enclosing function at once, while a value becomes the result of the expression.
 */
#include "utils/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tervia;

namespace {

Expected<std::unique_ptr<int>, std::string> make(bool ok) {
  if (!ok) return unexpected(std::string("no value"));
  return std::make_unique<int>(7);
}

Expected<void, std::string> check(bool ok) {
  if (!ok) return unexpected(std::string("check failed"));
  return {};
}

// Steps run in order; the first failure ends the function and nothing after it runs.
Expected<int, std::string> chain(bool first, bool second, int& reached) {
  TRY(check(first));
  reached = 1;
  auto value = TRY(make(second));  // a move-only value comes out of the result
  // `reached` tells how far the chain got: 0 when the first step fails, 1 when the second does, 2
  // when both pass.
  reached = 2;
  return *value + 1;
}

// No std::string converts to this implicitly, so the error has to go through the mapping function.
struct Wrapped {
  std::string text;
};

Expected<int, Wrapped> mapped(bool ok) {
  const auto value = TRY_MAP(make(ok), [](std::string e) { return Wrapped{"wrapped: " + e}; });
  return *value;
}

}  // namespace

TEST(Try, ReturnsTheFirstErrorAndYieldsValuesOtherwise) {
  int reached = 0;
  auto failed_early = chain(false, true, reached);
  ASSERT_FALSE(failed_early);
  EXPECT_EQ(failed_early.error(), "check failed");
  EXPECT_EQ(reached, 0);

  auto failed_late = chain(true, false, reached);
  ASSERT_FALSE(failed_late);
  EXPECT_EQ(failed_late.error(), "no value");
  EXPECT_EQ(reached, 1);

  auto passed = chain(true, true, reached);
  ASSERT_TRUE(passed);
  // make gives 7 and chain adds 1.
  EXPECT_EQ(*passed, 8);
  EXPECT_EQ(reached, 2);
}

TEST(Try, MapTurnsTheErrorIntoTheCallersType) {
  auto failed = mapped(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "wrapped: no value");
  EXPECT_EQ(*mapped(true), 7);
}
