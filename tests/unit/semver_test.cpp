/*
 * Checks that version texts are parsed strictly, written back in full and ordered by Semantic
 * Versioning precedence, in which build metadata does not count.
 */
#include "shell/semver.hpp"

#include <gtest/gtest.h>

using tervia::shell::SemVer;

TEST(SemVer, ParsesAndRejects) {
  auto v = SemVer::parse("1.4.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_EQ(SemVer::parse("2.0.0-rc.1+build.5")->to_string(), "2.0.0-rc.1+build.5");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

TEST(SemVer, Precedence) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.4.1", "1.4.2", "1.10.0", "2.0.0"};
  // Comparing neighbours is enough for one chain; beta.2 before beta.11 and 1.4.2 before 1.10.0
  // fail if numbers are compared as text.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1])) << ascending[i];
  }
  EXPECT_EQ(*SemVer::parse("1.4.1+a"), *SemVer::parse("1.4.1+b"));
}
