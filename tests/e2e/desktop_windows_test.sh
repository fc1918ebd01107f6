#!/usr/bin/env bash
# The desktop side of the real program on a monitor that does not start at the screen's origin: a start
# without any tray host still shows main at the top centre; `resize_main_window` and
# `resize_adaptive_window` sizes as xwininfo sees them; closing and showing main again keeps its page; the
# tray's items; developer mode stored across starts; quitting from the tray ends the process with 0.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
DRIVER="$BUILD/tests/tervia-desktop-driver"
CLOSE="$BUILD/tests/tervia-x-close"

E2E_SCREEN=1600x900x24
e2e_start_session
# One monitor of 1200x700 at (200, 100): placement must use its full bounds, offset included.
xrandr --setmonitor OFFSET 1200/320x700/190+200+100 screen >/dev/null || e2e_fail "cannot set up the monitor"
MAIN_X=$((200 + (1200 - 600) / 2))
MAIN_Y=$((100 + 700 * 5 / 100))

geometry_of() { e2e_geometry "$1"; }
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q "IsViewable"; }
wait_unmapped() {
  local deadline=$((SECONDS + 20))
  while mapped "$1"; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$2 was not hidden"
    sleep 0.05
  done
}
wait_geometry() {  # ID "X Y W H" WHAT: waits until xwininfo reports exactly that
  local deadline=$((SECONDS + 20)) now
  while :; do
    now=$(geometry_of "$1")
    [ "$now" = "$2" ] && return 0
    [ $SECONDS -lt $deadline ] || e2e_fail "$3: geometry $now, expected $2"
    sleep 0.05
  done
}

# --- a start without a tray host -----------------------------------------------------------------------
if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
    string:org.kde.StatusNotifierWatcher >/dev/null 2>&1; then
  e2e_fail "the session has a tray host"
fi
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "系统托盘初始化完成" 60 || e2e_fail "tray set-up line missing"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 30 || e2e_fail "start-up did not finish"
# The glyph is a symbolic icon in the program's private icon folder of the runtime directory, drawn dark
# for the session's light theme where the panel does not recolour it.
ICON_DIR="$XDG_RUNTIME_DIR/tervia-translator-$E2E_PID"
[ "$(stat -c %a "$ICON_DIR")" = 700 ] || e2e_fail "no private icon folder"
ICON="$ICON_DIR/tervia-translator-tray-1-symbolic.svg"
grep -q 'width="44" height="44"' "$ICON" || e2e_fail "no 44x44 symbolic tray glyph"
grep -q 'fill="#2e3436"' "$ICON" || e2e_fail "glyph not dark"
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main not shown without a tray host"
# Its height is the page's own once its content shows, which may come first: placement and width are checked.
placed() { [ "$(geometry_of "$MAIN" | cut -d' ' -f1-3)" = "$MAIN_X $MAIN_Y 600" ]; }
e2e_wait_until "main at the top centre at start" 20 placed
# Killed outright, the program leaves its folder; the next start removes it.
FIRST_PID=$E2E_PID
kill -KILL -- "-$FIRST_PID"
e2e_wait_until "the first program to end" 20 eval '! kill -0 '"$FIRST_PID"' 2>/dev/null'
[ -d "$ICON_DIR" ] || e2e_fail "the killed program's icon folder is already gone"

# --- the same program with a control pipe: commands as the pages send them ------------------------------
e2e_driver_control
expect_reply() {  # EXPECTED VERB ARGS...
  local expected=$1
  shift
  e2e_request "$@"
  [ "$REPLY_TEXT" = "$expected" ] || e2e_fail "$*: replied $REPLY_TEXT, expected $expected"
}
# get_app_info's reply without whether the listener (which may still be starting) holds Alt+Space.
expect_app_info() {  # EXPECTED
  e2e_request call about get_app_info '{}'
  local reply
  reply=$(sed 's/,"alt_space_held":[a-z]*//' <<<"$REPLY_TEXT")
  [ "$reply" = "$1" ] || e2e_fail "get_app_info: replied $REPLY_TEXT, expected $1 with alt_space_held"
}

e2e_start_program "$DRIVER"
DRIVER_PID=$E2E_PID
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "driver start-up did not finish"
[ ! -e "$ICON_DIR" ] || e2e_fail "the ended program's icon folder was left"
[ -d "$XDG_RUNTIME_DIR/tervia-translator-$DRIVER_PID" ] || e2e_fail "the driver has no icon folder"
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main not shown by the driver"
e2e_wait_until "main at the top centre at the driver's start" 20 placed
e2e_wait_for_line "$E2E_OUT" "[driver] call main get_startup_status" 30 || e2e_fail "the main page did not load"
# The translator page sizes its window too: from here on only the script does.
expect_reply "ok null" hold main

# resize_main_window: at least 200, at most 80 % of the 700-pixel monitor, never moved, width kept.
expect_reply "ok null" call main resize_main_window '{"height":150}'
wait_geometry "$MAIN" "$MAIN_X $MAIN_Y 600 200" "height 150"
expect_reply "ok null" call main resize_main_window '{"height":5000}'
wait_geometry "$MAIN" "$MAIN_X $MAIN_Y 600 560" "height 5000"
expect_reply "ok null" call main resize_main_window '{"height":333.4}'
wait_geometry "$MAIN" "$MAIN_X $MAIN_Y 600 333" "height 333.4"
e2e_request call main resize_main_window '{"height":"tall"}'
[[ "$REPLY_TEXT" == error* ]] || e2e_fail "a text height was accepted: $REPLY_TEXT"

# resize_adaptive_window: refused for main; the about window fits the work area of its monitor with
# 24-pixel margins. (Without a window manager the toolkit's work area is part of the monitor at most, and
# the window has no frame.)
expect_reply 'error "窗口 main 不允许使用普通窗口自适应逻辑"' call main resize_adaptive_window '{"contentHeight":300}'
expect_reply "ok null" hold about
expect_reply 'ok null' tray about
ABOUT=$(e2e_wait_window "关于" 20) || e2e_fail "the about item did not show the about window"
read -r AX AY AW _ < <(geometry_of "$ABOUT")
[ "$AX" -eq $((200 + (1200 - AW) / 2)) ] && [ "$AY" -eq "$MAIN_Y" ] || e2e_fail "about at $AX,$AY"
expect_reply 'error "内容高度必须是正数"' call about resize_adaptive_window '{"contentHeight":0}'
e2e_request call about resize_adaptive_window '{"contentHeight":5000}'
[[ "$REPLY_TEXT" =~ ^ok\ \{\"height\":([0-9]+)\.0,\"max_height\":([0-9]+)\.0,\"capped\":true\}$ ]] ||
  e2e_fail "content 5000: $REPLY_TEXT"
MAX=${BASH_REMATCH[2]}
[ "${BASH_REMATCH[1]}" -eq "$MAX" ] && [ "$MAX" -le $((700 - 48)) ] || e2e_fail "content 5000: $REPLY_TEXT"
deadline=$((SECONDS + 20))
while read -r x y w h < <(geometry_of "$ABOUT"); [ "$h" -ne "$MAX" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "about not fitted: $x $y $w $h, max $MAX"
  sleep 0.05
done
# Inside the monitor with the margins, width and left edge kept.
[ "$x" -eq "$AX" ] && [ "$w" -eq "$AW" ] && [ "$y" -ge 124 ] && [ $((y + h)) -le $((100 + 700 - 24)) ] ||
  e2e_fail "about fitted to $x $y $w $h"
expect_reply "ok {\"height\":300.0,\"max_height\":$MAX.0,\"capped\":false}" call about resize_adaptive_window \
  '{"contentHeight":300}'
wait_geometry "$ABOUT" "$AX $y $AW 300" "about at 300"

# --- closing main hides it; showing it again finds the same page, not a new one ------------------------
loads=$(e2e_page_calls main get_startup_status)
xdotool windowmove --sync "$MAIN" 40 40  # as if dragged away
"$CLOSE" "$MAIN"
wait_unmapped "$MAIN" "main"
kill -0 "$DRIVER_PID" || e2e_fail "the process ended on a close request"
expect_reply 'ok null' tray show
MAIN2=$(e2e_wait_window "Tervia Translator" 20) || e2e_fail "the show item did not show main"
[ "$MAIN2" = "$MAIN" ] || e2e_fail "a new main window appeared"
wait_geometry "$MAIN" "$MAIN_X $MAIN_Y 600 333" "main re-centred by the show item"
# Nothing is to happen: a page loaded again would ask for the start-up status as its first call, as it did
# within a second of its load above; the window is shown and placed, so such a load has begun by now.
sleep 1
[ "$(e2e_page_calls main get_startup_status)" -eq "$loads" ] || e2e_fail "the main page was loaded again"

# --- developer mode: on, stored, and read back at the next start; quit ends with 0 ---------------------
expect_app_info 'ok {"version":"1.4.1","dev_mode":false}'
expect_reply 'ok null' call about enable_dev_mode '{}'
expect_app_info 'ok {"version":"1.4.1","dev_mode":true}'
expect_reply 'ok null' tray quit
deadline=$((SECONDS + 20))
while kill -0 "$DRIVER_PID" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || e2e_fail "quit did not end the process"
  sleep 0.05
done
wait "$DRIVER_PID"
code=$?
[ "$code" -eq 0 ] || e2e_fail "quit ended the process with $code"
[ ! -e "$XDG_RUNTIME_DIR/tervia-translator-$DRIVER_PID" ] || e2e_fail "quit left the icon folder"

e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "second start did not finish"
expect_app_info 'ok {"version":"1.4.1","dev_mode":true}'
echo "PASS"
