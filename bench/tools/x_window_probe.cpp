// Watches the X server for a top-level window with a given title and reports, as wall-clock nanoseconds
// since the epoch, when it is first mapped, when its contents are first painted (a visible share of its
// pixels is no longer the empty, fully transparent or uniform first frame) and when it first shows text
// (many sharp steps in brightness between neighbouring opaque pixels, as glyphs make and a blank card,
// its border or its shadow do not).
// Usage: tervia-x-window-probe <title> [timeout seconds]
// Output: "mapped <ns>", "painted <ns>" and "text <ns>" (painted and text may carry the same frame's time);
// exit 1 on timeout.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool has_title(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  bool match = false;
  if (XFetchName(d, w, &name) && name) {
    match = title == name;
    XFree(name);
  }
  return match;
}

// Depth-first over the first two levels below the root (a window manager reparents into a frame).
Window find_viewable(Display* d, Window parent, const std::string& title, int depth) {
  Window root_ret = 0, parent_ret = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (has_title(d, children[i], title)) {
      found = children[i];
    } else if (depth > 0) {
      found = find_viewable(d, children[i], title, depth - 1);
    }
  }
  if (children) XFree(children);
  return found;
}

// Painted once more than 2 % of the pixels differ from the first pixel of the empty frame (0 when the
// window is transparent and nothing is drawn yet).
bool painted(Display* d, Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.width <= 0 || attrs.height <= 0) return false;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
  if (!image) return false;
  long differing = 0;
  const unsigned long blank = 0;
  for (int y = 0; y < attrs.height; y += 2) {
    for (int x = 0; x < attrs.width; x += 2) {
      if (XGetPixel(image, x, y) != blank) ++differing;
    }
  }
  XDestroyImage(image);
  const long sampled = static_cast<long>((attrs.width + 1) / 2) * ((attrs.height + 1) / 2);
  return differing * 50 > sampled;
}

// Sharp steps between horizontal neighbours, both opaque (a transparent window's empty parts and its
// shadow do not count): a line of text gives hundreds.
constexpr long kTextSteps = 300;

bool has_text(Display* d, Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.width <= 1 || attrs.height <= 0) return false;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
  if (!image) return false;
  const bool alpha = attrs.depth == 32;
  auto luma = [](unsigned long p) { return static_cast<int>(((p >> 16) & 0xff) * 3 + ((p >> 8) & 0xff) * 6 + (p & 0xff)) / 10; };
  long steps = 0;
  for (int y = 0; y < attrs.height && steps <= kTextSteps; ++y) {
    unsigned long prev = XGetPixel(image, 0, y);
    for (int x = 1; x < attrs.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const bool opaque = !alpha || ((p >> 24) == 0xff && (prev >> 24) == 0xff);
      if (opaque && std::abs(luma(p) - luma(prev)) > 80) ++steps;
      prev = p;
    }
  }
  XDestroyImage(image);
  return steps > kTextSteps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <title> [timeout seconds]\n", argv[0]);
    return 2;
  }
  const std::string title = argv[1];
  const double timeout = argc > 2 ? std::atof(argv[2]) : 30.0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  Window w = 0;
  while (!(w = find_viewable(d, DefaultRootWindow(d), title, 1))) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("mapped %lld\n", now_ns());
  std::fflush(stdout);
  bool seen_paint = false;
  for (;;) {
    const long long at = now_ns();
    if (!seen_paint && painted(d, w)) {
      seen_paint = true;
      std::printf("painted %lld\n", at);
      std::fflush(stdout);
    }
    if (seen_paint && has_text(d, w)) {
      std::printf("text %lld\n", at);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(d);
  return 0;
}
