// Whether the X input focus still rests with a window: a keyboard grab by another client (a global
// shortcut's passive grab) tells the toolkit that the focus left, though the X focus never moved.
#include <gdk/gdkx.h>
// Xlib names a type Status; the shell's own Status is meant here.
#undef Status

#include "shell/gtk/gtk_shell_impl.hpp"

namespace tervia::shell::gtk {

bool holds_x_input_focus(const Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.widget);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const ::Window self = GDK_WINDOW_XID(gdk);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(xdisplay, &focus, &revert);
  // The toolkit may give the focus to a child of the toplevel: walk up from the focus to the root.
  gdk_x11_display_error_trap_push(display);
  bool held = false;
  while (focus != None && focus != PointerRoot) {
    if (focus == self) {
      held = true;
      break;
    }
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(xdisplay, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return held;
}

}  // namespace tervia::shell::gtk
