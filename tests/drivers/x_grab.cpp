// Holds the keyboard as another client's global shortcut does while its keys are down: grabs it on the
// root window, prints "grabbed", and lets go (by leaving) once its standard input closes.
// Usage: tervia-x-grab <control-fifo
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const int grabbed = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                                    CurrentTime);
  XSync(display, False);
  if (grabbed != GrabSuccess) {
    std::fprintf(stderr, "keyboard grab refused (%d)\n", grabbed);
    return 1;
  }
  std::printf("grabbed\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  XUngrabKeyboard(display, CurrentTime);
  XCloseDisplay(display);
  return 0;
}
