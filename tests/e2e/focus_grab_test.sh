#!/usr/bin/env bash
# What the application hears of focus: another client's keyboard grab (a global shortcut's keys held down)
# leaves the X focus on the focused window, so it is no focus loss (main would auto-hide on it); the focus
# moving to another application still is one.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-shell-driver"
GRAB="$BUILD/tests/tervia-x-grab"

e2e_start_session
e2e_start_program "$DRIVER"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown"
e2e_wait_for_line "$E2E_OUT" "WINDOW main focused" 30 || e2e_fail "main did not get the focus"
count() { grep -c "^WINDOW main $1\$" "$E2E_OUT"; }
count_reaches() { [ "$(count "$1")" -ge "$2" ]; }

# --- a keyboard grab and its release -----------------------------------------------------------------
mkfifo "$E2E_DIR/grab.in"
setsid "$GRAB" <"$E2E_DIR/grab.in" >"$E2E_DIR/grab.out" 2>&1 &
E2E_PIDS+=("$!")
exec 4>"$E2E_DIR/grab.in"
e2e_wait_for_line "$E2E_DIR/grab.out" "grabbed" 20 || e2e_fail "the keyboard grab did not start"
focused_before=$(count focused)
exec 4>&-
# The release gives the toolkit's focus back: once that is heard, the grab's focus-out has been too.
e2e_wait_until "the focus back after the grab" 20 count_reaches focused "$((focused_before + 1))"
[ "$(count unfocused)" = 0 ] || e2e_fail "the keyboard grab was reported as a focus loss"

# --- the focus moving to another application ---------------------------------------------------------
setsid xev -geometry 300x200+900+550 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"
xdotool windowfocus --sync "$XEV"
e2e_wait_until "the focus loss to be reported" 20 count_reaches unfocused 1
echo "PASS"
