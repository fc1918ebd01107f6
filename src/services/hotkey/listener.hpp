#pragma once
// The keyboard listener thread: creates the key source, runs it with the gesture detector as its
// callback, and on failure announces the missing permission and starts the probe poll.
#include "services/hotkey/environment.hpp"

namespace tervia::shell { class Shell; }

namespace tervia::hotkey {

// The body of the listener thread. Returns after the failure path or when the source has ended.
void run_listener_thread(shell::Shell& app, EnvironmentPtr env);

}  // namespace tervia::hotkey
