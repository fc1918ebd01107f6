// Windows kept above the others (main, while it is up) would cover a window the user has just asked for
// (settings, history, about from the tray): the window with the focus is kept above them too, until it
// loses the focus.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {

namespace {

bool another_kept_above_is_up(const Window& win) {
  for (const auto& other : win.shell->windows())
    if (other.get() != &win && other->def.always_on_top && gtk_widget_get_visible(other->widget)) return true;
  return false;
}

gboolean raise_on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  if (!win->def.always_on_top && another_kept_above_is_up(*win))
    gtk_window_set_keep_above(GTK_WINDOW(win->widget), TRUE);
  return FALSE;
}

gboolean restore_on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<Window*>(data);
  // A keyboard grab leaves the X focus where it was: no focus was lost.
  if (holds_x_input_focus(*win)) return FALSE;
  gtk_window_set_keep_above(GTK_WINDOW(win->widget), win->def.always_on_top);
  return FALSE;
}

}  // namespace

void keep_above_while_focused(Window& w) {
  if (w.def.always_on_top) return;
  g_signal_connect(w.widget, "focus-in-event", G_CALLBACK(raise_on_focus_in), &w);
  g_signal_connect(w.widget, "focus-out-event", G_CALLBACK(restore_on_focus_out), &w);
}

}  // namespace tervia::shell::gtk
