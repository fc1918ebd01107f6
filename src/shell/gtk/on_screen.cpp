// Keeping a shown window where the user can see it: inside its monitor's work area, and on the current
// desktop of an X11 session (EWMH).
#include <gdk/gdkx.h>
// Xlib names a type Status; the shell's own Status is meant here.
#undef Status

#include <algorithm>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {

namespace {
// Room kept free above and below a window that had to be shortened (logical px), as for the adaptive windows.
constexpr int kWorkAreaMargin = 24;
}  // namespace

void fit_into_work_area(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.widget);
  if (!gdk) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
  // The frame is known once the window manager has framed the window; before that it counts as none.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int chrome = std::max(0, frame.height - gdk_window_get_height(gdk));
  const int room = area.height - 2 * kWorkAreaMargin - chrome;
  if (room >= 1 && height > room) {
    height = room;
    if (!w.def.resizable) set_fixed_size_hints(GTK_WINDOW(w.widget), width, height);
    gtk_window_resize(GTK_WINDOW(w.widget), width, height);
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w.widget), &x, &y);
  const int bottom = area.y + area.height - height - chrome;
  const int fitted_y = std::max(area.y, std::min(y, bottom));
  if (fitted_y != y) gtk_window_move(GTK_WINDOW(w.widget), x, fitted_y);
}

bool follows_current_desktop_here(const Window& w) {
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(w.widget));
}

void bring_to_current_desktop(Window& w) {
  if (!w.follows_current_desktop || !gtk_widget_get_mapped(w.widget)) return;
  GdkWindow* gdk = gtk_widget_get_window(w.widget);
  // GDK leaves sticky windows alone and asks nothing of a window manager without desktops.
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_move_to_current_desktop(gdk);
}

}  // namespace tervia::shell::gtk
