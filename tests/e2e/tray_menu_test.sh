#!/usr/bin/env bash
# The real tray, as a desktop panel uses it: a StatusNotifierWatcher of our own on the session bus. The item
# registers whether the watcher comes after the program or before it; its menu holds the five items with
# their labels (six in developer mode) and each does what it says when clicked over dbusmenu; the icon is a
# symbolic icon whose pixels are light on a dark desktop theme.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
HOST="$BUILD/tests/tervia-sni-host"
CLOSE="$BUILD/tests/tervia-x-close"

e2e_start_session
printf 'gtk-application-prefer-dark-theme = true\n' >>"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
WATCHER_OUT="$E2E_DIR/watcher.out"
start_watcher() {
  setsid "$HOST" watcher >>"$WATCHER_OUT" 2>&1 &
  E2E_PIDS+=("$!")
  WATCHER=$!
}
registrations() { grep -c "^registered " "$WATCHER_OUT" 2>/dev/null || true; }
wait_registrations() {  # N
  e2e_wait_until "$1 tray item registration(s)" 30 eval '[ "$(registrations)" -ge '"$1"' ]'
}
menu_labels() { "$HOST" menu | sed -n 's/^item //p' | paste -sd '|'; }
has_menu() {  # LABELS: the menu holds exactly these labels, in this order
  [ "$(menu_labels 2>/dev/null)" = "$1" ]
}
click() {
  "$HOST" click "$1" || e2e_fail "cannot click $1"
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
wait_hidden() { e2e_wait_until "$2 hidden" 20 eval '! mapped '"$1"; }

# --- the watcher comes after the program ----------------------------------------------------------------
e2e_driver_control
e2e_start_program "$DRIVER"
FIRST=$E2E_PID
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
start_watcher
wait_registrations 1

FIVE="打开翻译窗口 (Alt+Space)|打开设置|历史|关于|退出"
e2e_wait_until "the five menu items" 20 has_menu "$FIVE"
ICON=$("$HOST" menu | sed -n 's/^icon //p')
[[ "$ICON" == "$XDG_RUNTIME_DIR/tervia-translator-$FIRST/"*-symbolic ]] || e2e_fail "icon $ICON"
grep -q 'fill="#ffffff"' "$ICON.svg" || e2e_fail "the glyph is not light on a dark theme"

MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main not shown at start"
"$CLOSE" "$MAIN"
wait_hidden "$MAIN" "main"
click "打开翻译窗口 (Alt+Space)"
e2e_wait_until "main shown by its item" 20 mapped "$MAIN"
click "打开设置"
e2e_wait_window "Settings" 20 >/dev/null || e2e_fail "the settings item did not show settings"
click "历史"
e2e_wait_window "历史" 20 >/dev/null || e2e_fail "the history item did not show the history"
click "关于"
e2e_wait_window "关于" 20 >/dev/null || e2e_fail "the about item did not show the about window"

# Developer mode adds the logs item, before quit.
e2e_request call about enable_dev_mode '{}'
[ "$REPLY_TEXT" = "ok null" ] || e2e_fail "enable_dev_mode: $REPLY_TEXT"
e2e_wait_until "the logs item" 20 has_menu "打开翻译窗口 (Alt+Space)|打开设置|历史|关于|日志|退出"
click "日志"
e2e_wait_window "应用日志" 20 >/dev/null || e2e_fail "the logs item did not show the logs"

click "退出"
e2e_wait_until "quit to end the program" 20 eval '! kill -0 '"$FIRST"' 2>/dev/null'
wait "$FIRST"
code=$?
[ "$code" -eq 0 ] || e2e_fail "quit ended the program with $code"

# --- the watcher is there before the program ------------------------------------------------------------
before=$(registrations)
e2e_start_program "$DRIVER"
SECOND=$E2E_PID
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "second start-up did not finish"
wait_registrations $((before + 1))
e2e_wait_until "the menu of the second program" 20 has_menu "打开翻译窗口 (Alt+Space)|打开设置|历史|关于|日志|退出"
click "退出"
e2e_wait_until "quit to end the second program" 20 eval '! kill -0 '"$SECOND"' 2>/dev/null'
wait "$SECOND"
code=$?
[ "$code" -eq 0 ] || e2e_fail "quit ended the second program with $code"
echo "PASS"
