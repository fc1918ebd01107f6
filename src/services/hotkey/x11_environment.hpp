#pragma once
// The listener's environment on X11.
#include "services/hotkey/environment.hpp"

namespace tervia::hotkey {

// XInput2 raw key events on the default display, real sleeps and the steady clock.
EnvironmentPtr x11_listener_environment(Summoning summoning);

}  // namespace tervia::hotkey
