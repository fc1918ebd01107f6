/*
 * Pins the prompt texts sent to a model and the clean-up of what it sends back. The prompts are
 * compared byte for byte, so any edit to their wording or line breaks has to be repeated here. The
 * clean-up is checked through a table of raw replies, most of them edge cases of code fences and
 * JSON wrappers.
 */
#include "config/prompts.hpp"

#include <gtest/gtest.h>

using namespace tervia;

TEST(Prompts, SystemPromptIsExact) {
  // The size is in bytes and includes the newline at each end, which must not be trimmed away.
  EXPECT_EQ(SYSTEM_PROMPT.size(), 427u);
  EXPECT_EQ(SYSTEM_PROMPT.front(), '\n');
  EXPECT_EQ(SYSTEM_PROMPT.back(), '\n');
  // The braces and percent signs must come out as written, so this text cannot be passed through a
  // formatter that would interpret them.
  EXPECT_NE(SYSTEM_PROMPT.find("\n4. Keep placeholders and non-translatable tokens unchanged, including patterns like "
                               "{name}, {{name}}, %s, %d, URLs, emails, and code snippets.\n"),
            std::string_view::npos);
}

TEST(Prompts, UserPromptPiecesByteForByte) {
  // The source text goes in unchanged, its own line break included, and a newline is added before
  // the closing tag.
  EXPECT_EQ(build_user_prompt("zh-CN", "en", "你好\n世界"),
            "Translate the text inside <text></text> from \"zh-CN\" to \"en\".\n"
            "Rules:\n"
            "- Output translated text only.\n"
            "- Do not add explanations or metadata.\n"
            "- Keep placeholders/tokens unchanged.\n"
            "\n"
            "<text>\n"
            "你好\n世界\n"
            "</text>");
  // 46 + 6 + 126 + 8 fixed bytes.
  EXPECT_EQ(build_user_prompt("", "", "").size(), 186u);
}

// Blanks and a complete fence are removed first, then a JSON string or a known string field of an
// object is unwrapped and trimmed. "translation" wins over "text" even when it comes second, and a
// blank "translation" gives "" instead of moving on to "text". A field that is not a string is
// passed over, so {"text": 5, "result": "r"} gives "r". Other JSON, an unclosed fence, or JSON
// followed by words stays as it is.
TEST(NormalizeTranslationOutput, Table) {
  struct Case {
    const char* raw;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \n\t \n", ""},
      {"  word \n", "word"},
      {"```json\n{\"translation\": \" hi \"}\n```", "hi"},
      {"```word```", "word"},
      {"```", ""},
      {"````", ""},
      {"```\nplain\n```", "plain"},
      {"\"  quoted  \"", "quoted"},
      {"{\"text\": 5, \"result\": \"r\"}", "r"},
      {"{\"text\": \"t\", \"translation\": \"tr\"}", "tr"},
      {"{\"translation\": \"  \", \"text\": \"t\"}", ""},
      {"{\"other\": \"x\"}", "{\"other\": \"x\"}"},
      {" [1, 2] ", "[1, 2]"},
      {"42", "42"},
      {"true", "true"},
      {"null", "null"},
      {"{\"translation\": \"a\"} more words", "{\"translation\": \"a\"} more words"},
      {"```begins only", "```begins only"},
      {"\xE3\x80\x80ideographic\xE3\x80\x80", "ideographic"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_translation_output(c.raw), c.out) << c.raw;
  // Run twice (as on the OpenAI-compatible path), a JSON string holding a JSON string yields the inner value.
  EXPECT_EQ(normalize_translation_output(normalize_translation_output(R"("\"inner\"")")), "inner");
}
