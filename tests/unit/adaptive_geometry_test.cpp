#include "utils/adaptive_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tervia;

namespace {
// Scale 1, work area (0, 25) 1440 x 875, chrome 28, window 900 wide at (600, 100).
AdaptiveGeometryInput base(double content) { return {content, 1, 0, 25, 1440, 875, 600, 100, 900, 28}; }
}  // namespace

TEST(AdaptiveGeometry, WrittenExamples) {
  struct Case {
    const char* what;
    AdaptiveGeometryInput in;
    AdaptiveGeometry expected;
  } cases[] = {
      {"fits", base(600), {516, 100, 600, 799, false}},
      {"too tall", base(1000), {516, 49, 799, 799, true}},
      {"within the slack", base(799.4), {516, 49, 799, 799, false}},
      {"beyond the slack", base(799.6), {516, 49, 799, 799, true}},
      {"small content", base(100), {516, 100, 160, 799, false}},
      {"narrow work area centres", {600, 1, 0, 25, 800, 875, 600, 100, 900, 28}, {-50, 100, 600, 799, false}},
      {"scale 2", {600, 2, 0, 50, 2880, 1750, 1200, 200, 1800, 56}, {1032, 200, 600, 799, false}},
  };
  for (const auto& c : cases) {
    const auto g = calculate_adaptive_geometry(c.in);
    EXPECT_DOUBLE_EQ(g.x, c.expected.x) << c.what;
    EXPECT_DOUBLE_EQ(g.y, c.expected.y) << c.what;
    EXPECT_DOUBLE_EQ(g.height, c.expected.height) << c.what;
    EXPECT_DOUBLE_EQ(g.max_height, c.expected.max_height) << c.what;
    EXPECT_EQ(g.capped, c.expected.capped) << c.what;
  }
}

TEST(AdaptiveGeometry, TinyWorkAreaAndScaleFloors) {
  // Work area smaller than margins and chrome: every floor applies, the window is centred vertically.
  const auto g = calculate_adaptive_geometry({500, 1, 0, 0, 1000, 40, 0, 0, 300, 28});
  EXPECT_DOUBLE_EQ(g.max_height, 1);
  EXPECT_DOUBLE_EQ(g.height, 1);
  EXPECT_TRUE(g.capped);
  EXPECT_DOUBLE_EQ(g.y, 24 + ((40 - 24 - 29) - 24) * 0.5);
  // A zero scale factor is raised to the smallest one instead of dividing by zero.
  const auto z = calculate_adaptive_geometry({100, 0, 0, 0, 1000, 1000, 10, 10, 300, 0});
  EXPECT_TRUE(std::isfinite(z.max_height));
  EXPECT_TRUE(std::isfinite(z.x));
}
