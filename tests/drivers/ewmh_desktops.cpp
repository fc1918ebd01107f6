// The desktops part of an EWMH window manager, and nothing else: announces _NET_WM_DESKTOP support with two
// desktops and carries out the requests a client sends to the root window (move a window to a desktop,
// switch the current desktop) by setting the properties a real window manager would. Prints "ready" once
// announced and "moved <window> <desktop>" for each window moved. Usage: tervia-ewmh-desktops
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
  const Atom wm_desktop = atom("_NET_WM_DESKTOP"), current = atom("_NET_CURRENT_DESKTOP"),
             number = atom("_NET_NUMBER_OF_DESKTOPS"), check = atom("_NET_SUPPORTING_WM_CHECK"),
             supported = atom("_NET_SUPPORTED");
  auto set_cardinal = [&](Window w, Atom property, long value) {
    XChangeProperty(display, w, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  };

  XSelectInput(display, root, SubstructureNotifyMask);
  Window self = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  XChangeProperty(display, self, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&self), 1);
  XChangeProperty(display, root, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&self), 1);
  Atom list[] = {supported, check, wm_desktop, current, number};
  XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 5);
  set_cardinal(root, number, 2);
  set_cardinal(root, current, 0);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage) continue;
    const XClientMessageEvent& message = event.xclient;
    if (message.message_type == wm_desktop) {
      set_cardinal(message.window, wm_desktop, message.data.l[0]);
      std::printf("moved 0x%lx %ld\n", message.window, message.data.l[0]);
    } else if (message.message_type == current) {
      set_cardinal(root, current, message.data.l[0]);
    }
    XSync(display, False);
    std::fflush(stdout);
  }
}
