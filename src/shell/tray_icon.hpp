#pragma once
// The tray icon as the shell identifies it: what `Shell::create_tray` hands out and `set_tray_menu` takes.
// A value of its own so that the core can keep one without depending on the shell interface.
#include <string>

namespace tervia::shell {

struct TrayIconHandle {
  std::string id;
  bool operator==(const TrayIconHandle&) const = default;
};

}  // namespace tervia::shell
