/*
 * Checks the text helpers: trimming, cutting to a number of characters, replacing, and decoding
 * and encoding UTF-8. The largest test sends one table of malformed bytes through several readers
 * and compares each with its own column, so a change in the decoder shows up in the reader it
 * affects. Lengths are counted in characters and positions in bytes.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include "services/ai/streaming.hpp"
#include "shell/page_files.hpp"
#include "utils/charset.hpp"

using namespace tervia;

namespace {
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

// White space here means the Unicode property, so the ideographic space U+3000 and the no-break
// space U+00A0 are cut, while U+200B and U+FEFF stay. White space between words is kept.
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
  // The ellipsis comes on top of the limit: 501 characters are cut to 500 plus one mark. Text of
  // exactly 500 is left alone.
  EXPECT_EQ(bound_chars(repeat("a", 501), 500), repeat("a", 500) + "\u2026");
  const std::string cjk = repeat("中", 500);  // 1,500 bytes
  EXPECT_EQ(bound_chars(cjk, 500), cjk);
  EXPECT_EQ(bound_chars(cjk + "文", 500), cjk + "\u2026");
  // 600 emoji of four bytes each become 500 and the ellipsis, 501 characters, and none of them is
  // split.
  EXPECT_EQ(char_count(bound_chars(repeat("😀", 600), 500)), 501u);
}

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
  EXPECT_EQ(replace_all("xKKy", "K", "[R]"), "x[R][R]y");
  EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
  // The search goes on after the replaced pair, so the third a has no partner and is copied.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  // An empty search text would match everywhere, so the input is returned unchanged.
  EXPECT_EQ(replace_all("abc", "", "z"), "abc");
}

TEST(Utf8, ValidatesStrictly) {
  EXPECT_TRUE(is_valid_utf8("héllo 中文 😀 \uFFFD"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // cut short
}

namespace {

// Writes each byte as an escape, even plain letters: a becomes %61. The decoder under test then
// has to rebuild the whole text from escapes.
std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // char may be signed. Without the cast a byte such as 0xE4 could be negative and index outside
    // the table.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// U+FFFD n times.
std::string fffd(int n) { return repeat("\uFFFD", n); }

}  // namespace

// Every reader of UTF-8 stands on one decoder; each keeps its own rule for malformed input: reply bodies
// replace each maximal subpart, paths and page addresses each byte, the stream decoders describe the first
// fault (cut short at the very end is "incomplete"), and decode_utf8 steps one byte.
TEST(Utf8, EveryReaderKeepsItsRuleOnTheSameMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    // One U+FFFD for the longest start of a valid form: E4 B8 followed by x gives one mark and x.
    // C0 can start nothing, so C0 AF gives two.
    std::string maximal_subparts;
    // One U+FFFD for each bad byte: E4 B8 followed by x gives two marks and x.
    std::string each_byte;
    // Empty for valid input. A form cut off by the end of the text is incomplete, while the same
    // bytes followed by another character are invalid, with their count: F0 9F 98 and then ! is 3
    // bytes from index 0.
    std::optional<std::string> fault;
  } cases[] = {
      {"valid, a real U+FFFD included", "a\u00E9\u4E2D\U0001F600\uFFFD", "a\u00E9\u4E2D\U0001F600\uFFFD",
       "a\u00E9\u4E2D\U0001F600\uFFFD", std::nullopt},
      {"byte that starts nothing", "a\xFF" "b", "a" + fffd(1) + "b", "a" + fffd(1) + "b",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"lone continuation at the end", "a\x80", "a" + fffd(1), "a" + fffd(1),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"three-byte form cut short at the end", "\xE4\xB8", fffd(1), fffd(2),
       "incomplete utf-8 byte sequence from index 0"},
      {"three-byte form cut short inside", "\xE4\xB8x", fffd(1) + "x", fffd(2) + "x",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"four-byte form cut short at the end", "ok\xF0\x9F\x98", "ok" + fffd(1), "ok" + fffd(3),
       "incomplete utf-8 byte sequence from index 2"},
      {"four-byte form cut short inside", "\xF0\x9F\x98!", fffd(1) + "!", fffd(3) + "!",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"overlong two-byte form", "\xC0\xAF", fffd(2), fffd(2), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte form", "\xE0\x80\x80", fffd(3), fffd(3),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", fffd(3), fffd(3), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4), fffd(4), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", fffd(5), fffd(5),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"lead byte at the very end", "x\xC3", "x" + fffd(1), "x" + fffd(1),
       "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault.has_value());
    EXPECT_EQ(utf8_lossy(c.bytes), c.maximal_subparts);
    EXPECT_EQ(decode_body_text(c.bytes, "text/plain; charset=utf-8"), c.maximal_subparts);
    EXPECT_EQ(utf8_lossy(c.bytes, Utf8Replacement::EachByte), c.each_byte);
    EXPECT_EQ(shell::percent_decode_lossy(percent_encoded(c.bytes)), c.each_byte);
    EXPECT_EQ(utf8_fault(c.bytes), c.fault);
    // decode_utf8 steps one byte past a fault: read back, that is the each-byte text.
    std::string stepped;
    // The loop has no step of its own: decode_utf8 moves pos, and must move it by at least one
    // byte or the loop would never end.
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const std::size_t start = pos;
      const char32_t cp = decode_utf8(c.bytes, pos);
      // A real U+FFFD in the input takes three bytes, so a step of one byte tells a fault from the
      // genuine character.
      if (cp == kReplacementCharacter && pos - start == 1) stepped += "\uFFFD";
      else stepped.append(c.bytes, start, pos - start);
    }
    EXPECT_EQ(stepped, c.each_byte);
    // The line break completes the line but must not take part in the check: E4 B8 is still
    // reported as incomplete, although a byte follows it in the pushed data.
    auto line = LineDecoder().push(c.bytes + "\n");
    ASSERT_EQ(line.has_value(), !c.fault.has_value());
    if (!line) {
      EXPECT_EQ(line.error().text, "流式响应包含无效 UTF-8: " + *c.fault);
    }
  }
}

// 7F is the last one-byte value and 80 the first with two, 7FF and 800 divide two from three, and
// 10000 starts four. Zero must be written as a real byte, and FFFD must read back as a character,
// not as a fault.
TEST(Utf8Encoding, EveryLengthReadsBackAndLowerCasingKeepsTheRest) {
  // One value at each edge of the one- to four-byte forms.
  for (const char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFD', U'\x10000', U'\x10FFFF'}) {
    std::string bytes;
    append_utf8(bytes, cp);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(bytes, pos), cp);
    EXPECT_EQ(pos, bytes.size());
    EXPECT_TRUE(is_valid_utf8(bytes));
  }
  EXPECT_EQ(to_lower_unicode("MP3-ÄÖΣ"), "mp3-äöσ");
  EXPECT_EQ(to_lower_unicode("OGG 𝐀 中文"), "ogg 𝐀 中文");  // no lower case: unchanged
}
