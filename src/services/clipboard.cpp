#include "services/clipboard.hpp"

#include "services/translation/translation_service.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia {

namespace {

// Every character of the longest accepted text at its widest in UTF-8, and some white space around it
// (which the length check does not count).
constexpr std::size_t kClipboardMaxBytes = kMaxTranslationChars * 4 + 4096;

}  // namespace

std::string_view clipboard_refusal_reason(ClipboardRefusal refusal) {
  return refusal == ClipboardRefusal::TooLong ? "too_long" : "nul";
}

shell::Result<ClipboardContent> read_clipboard(shell::Shell& shell) {
  auto read = TRY(shell.read_clipboard_text(kClipboardMaxBytes));
  if (!read) return unexpected(std::string(kClipboardHasNoText));
  if (read->over_limit) return ClipboardContent{{}, ClipboardRefusal::TooLong};
  std::string& text = read->text;
  if (text.find('\0') != std::string::npos) return ClipboardContent{{}, ClipboardRefusal::HasNul};
  if (!is_valid_utf8(text)) text = utf8_lossy(text);
  // The same count the translation's own check makes.
  if (char_count(trim_view(text)) > kMaxTranslationChars) return ClipboardContent{{}, ClipboardRefusal::TooLong};
  return ClipboardContent{std::move(text), std::nullopt};
}

}  // namespace tervia
