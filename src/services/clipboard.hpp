#pragma once
// The clipboard's text for a double copy, through the shell's clipboard service, read no further than the
// longest text a translation accepts.
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tervia {

inline constexpr std::string_view kClipboardHasNoText = "剪贴板中没有文本";

// Why clipboard text is not handed to the page, which shows its own message for each.
enum class ClipboardRefusal {
  TooLong,  // more than a translation accepts; the clipboard was read no further than that
  HasNul,   // a NUL character: the text would reach the page cut or altered
};

// "too_long" and "nul", as the main page knows them.
std::string_view clipboard_refusal_reason(ClipboardRefusal refusal);

struct ClipboardContent {
  std::string text;                          // empty when refused
  std::optional<ClipboardRefusal> refusal;
};

// The text exactly as the clipboard holds it (invalid UTF-8 replaced), or why it is not used; the
// service's error text when it fails or the clipboard holds no text.
shell::Result<ClipboardContent> read_clipboard(shell::Shell& shell);

}  // namespace tervia
