// The clipboard's text, read with a bound.
#include "platform/x11_selection.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {

Result<std::optional<ClipboardText>> GtkShell::read_clipboard_text(std::size_t max_bytes) {
  // Read on a connection of its own, so the main loop stays free to answer when this process owns the
  // clipboard; from the main thread that answer could never come.
  if (on_main_thread()) return unexpected(std::string("the clipboard is read from a background thread only"));
  auto read = platform::read_clipboard_selection({}, max_bytes, std::chrono::seconds(5));
  if (!read) return unexpected(std::move(read.error()));
  if (!*read) return std::optional<ClipboardText>();
  return std::optional<ClipboardText>(ClipboardText{std::move((*read)->bytes), (*read)->over_limit});
}

}  // namespace tervia::shell::gtk
