#pragma once
// Keyboard events in the shape the listener reasons about: key-down and flags-changed events with the
// key codes and modifier flag bits of the Quartz event tap. Platform back ends translate their native
// events into this shape (on X11: Control sets the Command bit, Alt the Option bit).
#include <cstdint>

namespace tervia::hotkey {

enum EventType : std::uint32_t {
  kEventNull = 0,
  kEventKeyDown = 10,
  kEventKeyUp = 11,
  kEventFlagsChanged = 12,
};

enum KeyCode : std::uint16_t {
  kKeyC = 8,
  kKeySpace = 49,
  // A key with no counterpart among the codes above.
  kKeyOther = 0xFFFF,
};

enum ModifierFlag : std::uint64_t {
  kFlagAlphaShift = 1ull << 16,
  kFlagShift = 1ull << 17,
  kFlagControl = 1ull << 18,
  kFlagOption = 1ull << 19,
  kFlagCommand = 1ull << 20,
};

struct KeyEvent {
  std::uint32_t type = kEventNull;
  std::uint16_t key_code = 0;  // key-down events
  std::uint64_t flags = 0;     // flags-changed events

  bool operator==(const KeyEvent&) const = default;
};

inline KeyEvent key_down(std::uint16_t code) { return KeyEvent{kEventKeyDown, code, 0}; }
inline KeyEvent flags_changed(std::uint64_t flags) { return KeyEvent{kEventFlagsChanged, 0, flags}; }

}  // namespace tervia::hotkey
