#pragma once
// The keyboard listener thread: creates the key source, runs it with the gesture detector as its
// callback, and on failure announces the missing permission and starts the probe poll.
#include "services/hotkey/environment.hpp"

namespace tervia::shell { class Shell; }

namespace tervia::hotkey {

// The body of the listener thread. Returns after the failure path or when the source has ended.
void run_listener_thread(shell::Shell& app, EnvironmentPtr env);

// Starts one of the watch's threads, detached, through `env.spawn` (empty: `start_thread`, with every
// exception of `body` caught and logged as "热键后台线程异常结束"). A thread that cannot be created stops
// the calling thread with "failed to spawn thread" on standard error; on the main thread (the start-up)
// that ends the program.
void start_watch_thread(shell::Shell& app, const ListenerEnvironment& env, std::function<void()> body);

}  // namespace tervia::hotkey
