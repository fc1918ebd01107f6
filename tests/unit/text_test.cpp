#include "utils/text.hpp"

#include <gtest/gtest.h>

using namespace tervia;

namespace {
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

TEST(Trim, CutsEveryWhiteSpaceKindAndNothingElse) {
  struct Case { std::string in, out; } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\u3000全角\u3000", "全角"},
      {"\u00A0\u2003\u2028\u205F\u1680x\u0085", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space has no White_Space property
      {"\uFEFFx", "\uFEFFx"},
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank("\u3000\n"));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(BoundChars, CountsCharactersNotBytes) {
  EXPECT_EQ(bound_chars(repeat("a", 500), 500), repeat("a", 500));
  EXPECT_EQ(bound_chars(repeat("a", 501), 500), repeat("a", 500) + "\u2026");
  const std::string cjk = repeat("中", 500);  // 1,500 bytes
  EXPECT_EQ(bound_chars(cjk, 500), cjk);
  EXPECT_EQ(bound_chars(cjk + "文", 500), cjk + "\u2026");
  EXPECT_EQ(char_count(bound_chars(repeat("😀", 600), 500)), 501u);
}

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
  EXPECT_EQ(replace_all("xKKy", "K", "[R]"), "x[R][R]y");
  EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "z"), "abc");
}

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(is_valid_utf8("héllo 中文 😀 \uFFFD"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // cut short
}
