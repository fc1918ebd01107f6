#!/usr/bin/env bash
# A 1366x768 screen: every window the program shows stays inside the work area, settings (800 high by its
# configuration) included, and its page scrolls inside.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
SHOTS=$(e2e_shot_dir "$BUILD")

E2E_SCREEN=1366x768x24
e2e_start_session
e2e_driver_control
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
e2e_wait_window "Tervia Translator" 30 >/dev/null || e2e_fail "main not shown"

inside() {  # ID WHAT: the window lies within the 768-pixel work area, 24-pixel margins for its height
  local x y w h
  read -r x y w h < <(e2e_geometry "$1")
  [ "$y" -ge 0 ] && [ $((y + h)) -le 768 ] && [ "$h" -le $((768 - 48)) ] || e2e_fail "$2 at $x $y ${w}x$h"
}
for item in settings history about; do
  e2e_request tray "$item"
  [ "$REPLY_TEXT" = "ok null" ] || e2e_fail "tray $item: $REPLY_TEXT"
done
SETTINGS=$(e2e_wait_window "Settings" 20) || e2e_fail "settings not shown"
HISTORY=$(e2e_wait_window "历史" 20) || e2e_fail "history not shown"
ABOUT=$(e2e_wait_window "关于" 20) || e2e_fail "about not shown"
# The history and about pages size their windows to their content after the show: the windows are looked at
# once they have taken the last size their pages asked for.
e2e_wait_fitted history "$HISTORY" history
e2e_wait_fitted about "$ABOUT" about
inside "$SETTINGS" "settings"
inside "$HISTORY" "history"
inside "$ABOUT" "about"
e2e_settled_screenshot "$SETTINGS" "$SHOTS/small_screen_settings.png"
echo "PASS"
