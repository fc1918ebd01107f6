/*
 * Gathers streamed text under a character bound, counting each piece before it is added.
 */
#include "services/ai/answer.hpp"

#include "utils/text.hpp"

namespace tervia {

std::string answer_too_long_text(std::size_t limit) {
  return "译文过长: 超过 " + std::to_string(limit) + " 个字符，已停止接收";
}

Expected<void, AIError> StreamAnswer::append(std::string_view piece) {
  const std::size_t chars = char_count(piece);
  // Comparing with the room left avoids overflow, as chars_ never exceeds max_chars_: with 10
  // allowed and 8 held, 2 more fit and 3 are refused.
  if (chars > max_chars_ - chars_) return unexpected(AIError::request(answer_too_long_text(max_chars_)));
  text_ += piece;
  chars_ += chars;
  return {};
}

}  // namespace tervia
