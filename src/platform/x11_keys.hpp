#pragma once
// The desktop's keyboard on X11, on an XCB connection of its own: XInput 2.2 raw key events on the root
// window (every key of every application, nothing consumed), translated into key-down / flags-changed
// events, plus a passive grab of Alt+Space that keeps that key-down from the focused application.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "services/hotkey/environment.hpp"
#include "utils/expected.hpp"

namespace tervia::platform {

inline constexpr std::chrono::milliseconds kSummonKeyRetryInterval{3000};

class X11KeySource final : public hotkey::KeySource {
 public:
  // Connects to `display` (empty: $DISPLAY) and selects raw key events of all master devices. Fails
  // when the display cannot be opened or does not offer XInput 2.2.
  static Expected<std::unique_ptr<X11KeySource>, std::string> open(const std::string& display = {});
  ~X11KeySource() override;

  // Grabs Alt+Space (with any of Shift, Control, Super, Caps Lock and Num Lock). A refused grab is
  // logged once and tried again every `kSummonKeyRetryInterval` (and on `retry_summon_key`) while
  // listening goes on; until it succeeds Alt+Space is the desktop's.
  void enable() override;
  bool holds_summon_key() const override;
  void retry_summon_key() override;
  // Returns when the connection is lost or `shutdown` is called.
  void run(const std::function<hotkey::KeyEvent(const hotkey::KeyEvent&)>& callback) override;
  // Ends `run` from any thread, the way a lost connection would.
  void shutdown();

 private:
  struct Impl;
  explicit X11KeySource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `display` (empty: $DISPLAY) can be opened and offers XInput 2.2.
bool x11_keyboard_listening_available(const std::string& display = {});

}  // namespace tervia::platform
