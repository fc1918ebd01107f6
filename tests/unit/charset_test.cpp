/*
 * Covers how the text of a response body is decoded: the charset label is taken from the content
 * type, mapped to an encoding, and applied to the bytes. A byte order mark overrides the label, a
 * missing or unknown label falls back to UTF-8, and malformed bytes turn into U+FFFD rather than
 * an error.
 */
#include "utils/charset.hpp"

#include <gtest/gtest.h>

using namespace tervia;

TEST(Charset, LabelsAndParameters) {
  EXPECT_EQ(content_type_charset("application/json; charset=\"GBK\""), "GBK");
  EXPECT_EQ(content_type_charset("text/plain;foo=bar; Charset=latin1"), "latin1");
  EXPECT_FALSE(content_type_charset("application/json").has_value());
  // Labels are trimmed and matched without regard to case, and an alias maps to its encoding's
  // name.
  EXPECT_EQ(encoding_for_label(" GB2312 "), "gbk");
  EXPECT_EQ(encoding_for_label("latin1"), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf8"), "utf-8");
  EXPECT_FALSE(encoding_for_label("klingon").has_value());
}

TEST(Charset, DecodesByLabelBomWinsAndBadBytesBecomeReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* content_type;
    std::string text;
  } cases[] = {
      {"gbk", "\xC4\xE3\xBA\xC3", "text/plain; charset=gbk", "你好"},
      {"latin1 is windows-1252", "caf\xE9 \x80", "text/plain; charset=iso-8859-1", "café €"},
      {"shift_jis", "\x82\xA0", "text/plain; charset=Shift_JIS", "あ"},
      {"utf-16le by label", std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {"no charset is utf-8", "ok \xE2\x9C\x93", "", "ok ✓"},
      {"unknown label is utf-8", "ok", "text/plain; charset=klingon", "ok"},
      {"utf-8 BOM beats the label", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=gbk", "é"},
      {"utf-16be BOM", std::string("\xFE\xFF\0A", 4), "", "A"},
      {"bad utf-8", "a\xFF" "b\xE4\xBD", "", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"bad gbk tail", "\xC4\xE3\xBA", "text/plain; charset=gbk", "你\xEF\xBF\xBD"},
  };
  // A sequence cut off at the end gives one replacement: the two bytes E4 BD of a three-byte
  // character become a single U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.name;
}
