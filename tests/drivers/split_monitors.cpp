// Preloaded into the program in end-to-end runs that need two monitors. Xvfb has a single RandR output, so
// a second monitor made with `xrandr --setmonitor NAME GEOMETRY none` has no output, and the toolkit skips
// monitors without one. This shim lends such monitors the output of the first monitor that has one, so
// the toolkit lists every monitor the test configured. Nothing else changes.
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

extern "C" XRRMonitorInfo* XRRGetMonitors(Display* display, Window window, Bool get_active, int* count) {
  using Real = XRRMonitorInfo* (*)(Display*, Window, Bool, int*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XRRGetMonitors"));
  if (!real) {
    *count = 0;
    return nullptr;
  }
  XRRMonitorInfo* monitors = real(display, window, get_active, count);
  if (!monitors) return monitors;
  RROutput* lent = nullptr;
  for (int i = 0; i < *count && !lent; ++i)
    if (monitors[i].noutput > 0) lent = monitors[i].outputs;
  if (!lent) return monitors;
  // The list is one allocation that XRRFreeMonitors frees whole; pointing into it keeps that true.
  for (int i = 0; i < *count; ++i) {
    if (monitors[i].noutput == 0) {
      monitors[i].noutput = 1;
      monitors[i].outputs = lent;
    }
  }
  return monitors;
}
