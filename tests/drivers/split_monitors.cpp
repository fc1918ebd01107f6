// Preloaded into the program in end-to-end runs that need two monitors. Xvfb has a single RandR output, so
// a second monitor made with `xrandr --setmonitor NAME GEOMETRY none` has no output, and the toolkit skips
// monitors without one (and tells monitors apart by their output). This shim gives each such monitor an
// output id of its own that stands for the real output of the first monitor that has one: the output
// queries answer for that real output. Nothing else changes.
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <array>
#include <mutex>

namespace {

constexpr RROutput kFakeBase = 0x1fffff00;  // far above the ids the server gives its own resources
constexpr int kMaxFakes = 16;

std::mutex mutex;
std::array<RROutput, kMaxFakes> fake_ids{};  // stays valid after XRRFreeMonitors frees the list
RROutput stands_for = None;

RROutput real_output(RROutput output) {
  std::lock_guard lock(mutex);
  return output >= kFakeBase && output < kFakeBase + kMaxFakes ? stands_for : output;
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" XRRMonitorInfo* XRRGetMonitors(Display* display, Window window, Bool get_active, int* count) {
  static const auto real = next<XRRMonitorInfo* (*)(Display*, Window, Bool, int*)>("XRRGetMonitors");
  if (!real) {
    *count = 0;
    return nullptr;
  }
  XRRMonitorInfo* monitors = real(display, window, get_active, count);
  if (!monitors) return monitors;
  RROutput lent = None;
  for (int i = 0; i < *count && lent == None; ++i)
    if (monitors[i].noutput > 0) lent = monitors[i].outputs[0];
  if (lent == None) return monitors;
  std::lock_guard lock(mutex);
  stands_for = lent;
  for (int i = 0; i < *count && i < kMaxFakes; ++i) {
    if (monitors[i].noutput != 0) continue;
    fake_ids[i] = kFakeBase + i;
    monitors[i].noutput = 1;
    monitors[i].outputs = &fake_ids[i];
  }
  return monitors;
}

extern "C" XRROutputInfo* XRRGetOutputInfo(Display* display, XRRScreenResources* resources, RROutput output) {
  static const auto real = next<XRROutputInfo* (*)(Display*, XRRScreenResources*, RROutput)>("XRRGetOutputInfo");
  return real ? real(display, resources, real_output(output)) : nullptr;
}

extern "C" int XRRGetOutputProperty(Display* display, RROutput output, Atom property, long offset, long length,
                                    Bool _delete, Bool pending, Atom req_type, Atom* actual_type, int* actual_format,
                                    unsigned long* nitems, unsigned long* bytes_after, unsigned char** prop) {
  static const auto real =
      next<int (*)(Display*, RROutput, Atom, long, long, Bool, Bool, Atom, Atom*, int*, unsigned long*,
                   unsigned long*, unsigned char**)>("XRRGetOutputProperty");
  if (!real) return BadImplementation;
  return real(display, real_output(output), property, offset, length, _delete, pending, req_type, actual_type,
              actual_format, nitems, bytes_after, prop);
}
