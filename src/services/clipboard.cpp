#include "services/clipboard.hpp"

namespace tervia {

shell::Result<std::string> read_clipboard(shell::Shell& shell) {
  auto text = shell.read_clipboard_text();
  if (!text) return unexpected(text.error());
  if (!*text) return unexpected(std::string(kClipboardHasNoText));
  return std::move(**text);
}

}  // namespace tervia
