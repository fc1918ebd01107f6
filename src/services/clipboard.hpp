#pragma once
// The clipboard's text, through the shell's clipboard service.
#include <string>

#include "shell/shell.hpp"

namespace tervia {

inline constexpr std::string_view kClipboardHasNoText = "剪贴板中没有文本";

// The text exactly as the clipboard holds it, or the service's error text (also when it holds no text).
shell::Result<std::string> read_clipboard(shell::Shell& shell);

}  // namespace tervia
