#pragma once
// The one message that says the desktop owns Alt+Space and what the user can do about it, and its way to
// the user as a desktop notification.
#include <string>
#include <string_view>

namespace tervia::hotkey {

struct SummonKeyNotice {
  std::string title;
  std::string body;
};

// In the interface language: "en", else Chinese.
SummonKeyNotice summon_key_notice(std::string_view locale);

// Shows the notice through org.freedesktop.Notifications on the session bus, only when a notification
// server owns that name (none is started for it). False when it was not shown.
bool show_desktop_notification(const SummonKeyNotice& notice);

}  // namespace tervia::hotkey
