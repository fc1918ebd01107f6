#pragma once
// The gesture detector that sits in the path of every key event of the desktop: double Command-C within
// 450 ms and Option-Space. It only counts, updates its state, logs the detection lines and starts tasks;
// it never waits for anything.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "services/hotkey/key_event.hpp"
#include "utils/guarded.hpp"

namespace tervia::hotkey {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct DoubleTapState {
  std::optional<std::chrono::steady_clock::time_point> pending_first_copy;
  bool command_held = false;
  bool control_held = false;
  bool option_held = false;
};

// The longest gap (inclusive) between two Command-C presses that still makes a double copy.
inline constexpr std::chrono::nanoseconds kDoubleCopyWindow = std::chrono::milliseconds(450);

// What the callback shares with its listener thread; one per listener thread.
struct KeyCallbackContext {
  std::shared_ptr<Guarded<DoubleTapState>> state = std::make_shared<Guarded<DoubleTapState>>();
  std::shared_ptr<Guarded<std::uint64_t>> event_counter = std::make_shared<Guarded<std::uint64_t>>(0);
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
  // Start the gesture's task and return at once.
  std::function<void()> start_double_copy;
  std::function<void()> start_option_space;
  // Whether Option-Space is this program's own (empty: it is); one that is not passes by untouched.
  std::function<bool()> holds_option_space;
};

// Returns the event to pass on: unchanged, or turned into a null event for a swallowed Option-Space.
KeyEvent handle_key_event(const KeyCallbackContext& context, const KeyEvent& event);

}  // namespace tervia::hotkey
