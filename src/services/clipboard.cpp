#include "services/clipboard.hpp"

#include "utils/try.hpp"

namespace tervia {

shell::Result<std::string> read_clipboard(shell::Shell& shell) {
  auto text = TRY(shell.read_clipboard_text());
  if (!text) return unexpected(std::string(kClipboardHasNoText));
  return std::move(*text);
}

}  // namespace tervia
