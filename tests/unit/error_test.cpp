#include "utils/error.hpp"

#include <gtest/gtest.h>

#include "utils/text.hpp"

using namespace tervia;

TEST(AppError, JsonKeysInOrderAndDisplayForm) {
  const AppError e = AppError::new_(ErrorCode::EmptyText, "errors.emptyText", "文本为空", false);
  EXPECT_EQ(e.to_json_text(), R"({"code":"EMPTY_TEXT","message_key":"errors.emptyText","message":"文本为空","retryable":false})");
  EXPECT_EQ(dump_json(e.to_json()), e.to_json_text());
  EXPECT_EQ(e.display(), "EMPTY_TEXT: 文本为空");
}

TEST(AppError, Constructors) {
  EXPECT_EQ(AppError::secret("boom"), AppError::new_(ErrorCode::SecretStoreFailed, "errors.secretStore", "boom", true));
  EXPECT_EQ(AppError::database("locked"), AppError::new_(ErrorCode::DbOperationFailed, "errors.database", "locked", true));
}

TEST(SanitizeExternalError, RedactsThenBounds) {
  EXPECT_EQ(sanitize_external_error("a sk-1sk-1 b", "sk-1"), "a [REDACTED][REDACTED] b");
  EXPECT_EQ(sanitize_external_error("nothing here", ""), "nothing here");
  EXPECT_EQ(sanitize_external_error("Key SK-1", "sk-1"), "Key SK-1");  // case-sensitive
  // The key straddles the 500th character: it is redacted before the cut, never half visible.
  const std::string text = std::string(495, 'x') + "secret-key" + "tail";
  const std::string out = sanitize_external_error(text, "secret-key");
  EXPECT_EQ(out, std::string(495, 'x') + "[REDA\u2026");
  EXPECT_EQ(char_count(out), 501u);
  std::string cjk;
  for (int i = 0; i < 500; ++i) cjk += "错";
  EXPECT_EQ(sanitize_external_error(cjk, "k"), cjk);
  EXPECT_EQ(sanitize_external_error("a\r\nb", ""), "a\r\nb");  // line breaks untouched
}

TEST(SanitizeExternalError, RedactsStoredAndSentKey) {
  // The key as stored carries blanks; the key as sent is trimmed. Neither may survive.
  EXPECT_EQ(sanitize_external_error("a=sk-9; b=' sk-9 '", {" sk-9 ", "sk-9"}), "a=[REDACTED]; b='[REDACTED]'");
  EXPECT_EQ(sanitize_external_error("x", {"", ""}), "x");
}
