#include "services/hotkey/x11_environment.hpp"

#include <thread>

#include "platform/x11_keys.hpp"
#include "services/hotkey/permission_watch.hpp"
#include "utils/try.hpp"

namespace tervia::hotkey {

EnvironmentPtr x11_listener_environment(Summoning summoning) {
  auto env = std::make_shared<ListenerEnvironment>();
  env->summoning = std::move(summoning);
  env->create_key_source = []() -> Expected<std::unique_ptr<KeySource>, std::string> {
    return std::unique_ptr<KeySource>(TRY(platform::X11KeySource::open()));
  };
  // Listening needs nothing more than a display that offers XInput 2.2, so trust and the listen-only
  // probe are the same test.
  env->is_trusted = [] { return platform::x11_keyboard_listening_available(); };
  env->probe_listen_only = [] { return platform::x11_keyboard_listening_available(); };
  env->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env->now = [] { return std::chrono::steady_clock::now(); };
  return env;
}

bool check_accessibility_permission() {
  ListenerEnvironment env;
  env.is_trusted = [] { return platform::x11_keyboard_listening_available(); };
  return check_accessibility_permission(env);
}

}  // namespace tervia::hotkey
