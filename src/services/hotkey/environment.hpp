#pragma once
// What the keyboard listener and the permission watch need from the rest of the program and from the
// platform. The X11 set is built by `x11_listener_environment` (x11_environment.hpp); tests pass fakes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "services/hotkey/key_event.hpp"
#include "services/hotkey/key_handler.hpp"
#include "utils/expected.hpp"

namespace tervia::shell { class Shell; }

namespace tervia::hotkey {

// A desktop-wide source of key events (on macOS the event tap).
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Starts intercepting what the callback may swallow. Failures here are logged by the source and do
  // not stop listening.
  virtual void enable() = 0;
  // Delivers every event to `callback` on the calling thread; returns only when the source has ended
  // (for example a lost display connection).
  virtual void run(const std::function<KeyEvent(const KeyEvent&)>& callback) = 0;
  // Whether the source holds the summon key (Option-Space) for itself; any thread. One it does not hold
  // belongs to another program (the desktop's own shortcut) and must not summon.
  virtual bool holds_summon_key() const { return true; }
  // Asks the source to try to take the summon key again soon; any thread.
  virtual void retry_summon_key() {}
};

// The window-summoning tasks and the placement the watch uses.
struct Summoning {
  std::function<void(shell::Shell&)> handle_double_copy;
  std::function<void(shell::Shell&)> handle_option_space;
  // Tells the user, once, that the desktop owns the summon key; may be empty.
  std::function<void(shell::Shell&)> announce_summon_key_taken;
  // Places a window at the top centre of its monitor; the result is not used here.
  std::function<void(shell::Shell&, std::string_view label)> center_window_on_screen;
};

struct ListenerEnvironment {
  Summoning summoning;
  // Creates the active source; an error means it cannot be created (as a rule: no permission).
  std::function<Expected<std::unique_ptr<KeySource>, std::string>()> create_key_source;
  // Whether the process may listen to the desktop's keyboard; never prompts.
  std::function<bool()> is_trusted;
  // Whether a listen-only source could be created now.
  std::function<bool()> probe_listen_only;
  std::function<void(std::chrono::milliseconds)> sleep;
  MonotonicClock now;
  // Starts `body` on a detached thread; false when the thread cannot be created. Empty: a detached thread
  // from `start_thread` (see `start_watch_thread`).
  std::function<bool(std::function<void()> body)> spawn;
};

using EnvironmentPtr = std::shared_ptr<const ListenerEnvironment>;

}  // namespace tervia::hotkey
