#pragma once
// Whether the keyboard listener holds the summon key (Alt+Space) for itself. A desktop that binds the key
// refuses the grab; the key then belongs to the desktop and summons nothing here. The listener retries
// on its own cadence; `retry` lets a change elsewhere (the switch turned on) ask for an attempt at once.
#include <functional>
#include <mutex>
#include <optional>

namespace tervia::hotkey {

class SummonKeyGrab {
 public:
  // None while no listener runs.
  std::optional<bool> held() const;
  // Asks the running listener to try to take the key now; nothing without one. Any thread.
  void retry() const;

  // The running listener's answers; `detach` before they stop being callable.
  void attach(std::function<bool()> held, std::function<void()> retry);
  void detach();

 private:
  mutable std::mutex mutex_;
  std::function<bool()> held_;
  std::function<void()> retry_;
};

// The process's one, shared by the listener and the commands.
SummonKeyGrab& summon_key_grab();

}  // namespace tervia::hotkey
