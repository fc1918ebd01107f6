// Preloaded into the program in end-to-end runs of the not-trusted start: the X server's XInput version, as
// the key listener asks for it (xcb-xinput), reads 2.0 until the file named by $TERVIA_XINPUT_GRANTED exists,
// so the display looks unusable for the gestures until the script "grants" access by creating that file.
// The toolkit's own XInput queries (Xlib) are untouched.
#include <dlfcn.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <cstdlib>

extern "C" xcb_input_xi_query_version_reply_t* xcb_input_xi_query_version_reply(
    xcb_connection_t* connection, xcb_input_xi_query_version_cookie_t cookie, xcb_generic_error_t** error) {
  using Fn = xcb_input_xi_query_version_reply_t* (*)(xcb_connection_t*, xcb_input_xi_query_version_cookie_t,
                                                     xcb_generic_error_t**);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "xcb_input_xi_query_version_reply"));
  xcb_input_xi_query_version_reply_t* reply = real(connection, cookie, error);
  const char* granted = std::getenv("TERVIA_XINPUT_GRANTED");
  if (reply && granted && access(granted, F_OK) != 0) {
    reply->major_version = 2;
    reply->minor_version = 0;
  }
  return reply;
}
