#pragma once
// The answer of one translation stream, gathered as its pieces arrive and bounded: no real translation of
// the longest accepted input (100,000 characters) comes near ten times its length, so a stream that goes
// past that is a fault of the peer and ends instead of filling memory, the page and the history.
#include <cstddef>
#include <string>
#include <string_view>

#include "services/ai/provider.hpp"
#include "utils/expected.hpp"

namespace tervia {

inline constexpr std::size_t kMaxAnswerChars = 1'000'000;

// "译文过长: 超过 1000000 个字符，已停止接收".
std::string answer_too_long_text(std::size_t limit);

class StreamAnswer {
 public:
  explicit StreamAnswer(std::size_t max_chars = kMaxAnswerChars) : max_chars_(max_chars) {}

  // Adds a piece; the piece that would take the answer past the bound is refused with Request
  // (`answer_too_long_text`) and not added.
  Expected<void, AIError> append(std::string_view piece);

  const std::string& text() const noexcept { return text_; }
  std::string take() noexcept { return std::move(text_); }

 private:
  std::string text_;
  std::size_t chars_ = 0;
  std::size_t max_chars_;
};

}  // namespace tervia
