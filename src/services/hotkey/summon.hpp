#pragma once
// What the keyboard gestures do: a double copy brings up `main` with the copied text, Alt+Space (the
// Option-Space gesture) brings it up as it is. Each runs as a task of its own, started by the listener.
#include <memory>

#include "services/application.hpp"
#include "services/desktop/window.hpp"
#include "services/hotkey/environment.hpp"
#include "shell/shell.hpp"

namespace tervia {

// Both handlers take the installed `AppState` (null while none is: the switches then count as on).

// Reads the clipboard, places `main` on the monitor under the cursor unless it is pinned or a translation
// runs, shows and focuses it, waits 50 ms and emits `main-show` with the untrimmed text. Logs every step.
// Text that is not handed on (too long, or holding a NUL) is replaced in the event by {"refused": reason},
// for which main shows its message.
void handle_double_copy(shell::Shell& shell, std::shared_ptr<const AppState> state, const Sleeper& sleep = sleep_for);

// Alt+Space (the Option-Space gesture): places `main` on the monitor under the cursor (always), shows and
// focuses it.
void handle_option_space(shell::Shell& shell, std::shared_ptr<const AppState> state);

// Tells the user, in the interface language, that the desktop owns Alt+Space and what to do instead: a
// desktop notification where a notification server runs.
void announce_summon_key_taken(std::shared_ptr<const AppState> state);

// The gesture handlers and placement as the keyboard listener takes them; the handlers read the state
// installed in `managed` when they run.
hotkey::Summoning summoning(std::shared_ptr<const ManagedState> managed);

}  // namespace tervia
