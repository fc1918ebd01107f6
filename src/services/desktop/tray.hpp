#pragma once
// The tray icon and its menu.
#include <cstdint>
#include <string_view>
#include <vector>

#include "services/application.hpp"
#include "shell/shell.hpp"

namespace tervia {

// The menu items in order; the `logs` item only in developer mode.
shell::Result<std::vector<shell::MenuItem>> build_tray_menu(bool dev_mode);

// The embedded glyph (PNG).
const std::vector<std::uint8_t>& tray_icon_png();

// Checks that the embedded glyph is a well-formed PNG header with a size; "Failed to load icon" otherwise.
shell::Status check_tray_icon(const std::vector<std::uint8_t>& png);

// The tray creation at start (after a successful core start-up): menu from the developer-mode flag, the glyph,
// the handlers, and the icon kept in the tray slot of `state`. A failure ends the setup.
shell::Status create_app_tray(shell::Shell& shell, const AppState& state);

// Rebuilds the menu from the developer-mode flag and sets it on the icon in the tray slot; drops failures.
// Without an icon in the slot, nothing happens.
void refresh_tray_menu(shell::Shell& shell, const AppState& state);

// A click on a menu item (main thread). Never fails outward, logs nothing.
void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id);

}  // namespace tervia
