#!/usr/bin/env bash
# The not-trusted start end to end: the display's XInput looks older than 2.2 (a preloaded shim over the
# listener's version query), so the permission guide comes up first, not granted, and the watch polls; once
# access appears the listener starts and Alt+Space works. Then auto-hide: main hides when another real window
# takes the focus.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
GATE="$BUILD/tests/tervia-xinput-gate.so"
CLOSE="$BUILD/tests/tervia-x-close"

e2e_start_session
GRANTED="$E2E_DIR/granted"
e2e_driver_control
e2e_start_program env LD_PRELOAD="$GATE" TERVIA_XINPUT_GRANTED="$GRANTED" "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
grep -qF "检查辅助功能权限: 未授权" "$E2E_OUT" || e2e_fail "the display was taken as usable"
! grep -qF "热键监听器已启动并运行中" "$E2E_OUT" || e2e_fail "the listener started without access"
# The guide came up before main was shown.
guide_line=$(grep -nF "检测到未授权辅助功能，打开权限助手并跳转系统设置" "$E2E_OUT" | head -n1 | cut -d: -f1)
done_line=$(grep -nF "应用初始化完成" "$E2E_OUT" | head -n1 | cut -d: -f1)
[ -n "$guide_line" ] && [ "$guide_line" -lt "$done_line" ] || e2e_fail "the guide was not shown first"
GUIDE=$(e2e_wait_window "权限助手" 30) || e2e_fail "the guide is not shown"
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main is not shown"
# The guide's page checks and finds no access.
e2e_wait_page_calls permissions check_accessibility 1
e2e_wait_fitted permissions "$GUIDE" "the guide"
e2e_settled_screenshot "$GUIDE" "$(e2e_shot_dir "$BUILD")/permissions-not-granted.png"

# The watch polls (every 3 s) while access is missing.
e2e_wait_for_line "$E2E_OUT" "辅助功能权限仍未授予，等待中..." 20 || e2e_fail "the watch does not poll"
touch "$GRANTED"
e2e_wait_for_line "$E2E_OUT" "检测到辅助功能权限已授予，重新启动监听器" 20 || e2e_fail "the watch missed the access"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 20 || e2e_fail "the listener did not start"
"$CLOSE" "$MAIN"
e2e_wait_until "main hidden" 20 eval '! xwininfo -id '"$MAIN"' | grep -q IsViewable'
xdotool key alt+space
e2e_wait_for_line "$E2E_OUT" "检测到 Alt+Space 快捷键！正在显示主窗口..." 20 || e2e_fail "Alt+Space not seen"
e2e_wait_until "main shown by Alt+Space" 20 eval 'xwininfo -id '"$MAIN"' | grep -q IsViewable'

# --- auto-hide: another real window takes the focus ------------------------------------------------------
setsid xev -geometry 300x200+600+500 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
OTHER=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"
viewable() { xwininfo -id "$MAIN" | grep -q IsViewable; }
focus_main() {
  xdotool windowfocus --sync "$MAIN"
  e2e_wait_until "main focused" 20 eval '[ "$(xdotool getwindowfocus)" = '"$MAIN"' ]'
}

focus_main
xdotool windowfocus --sync "$OTHER"
e2e_wait_until "main hidden on focus loss" 20 eval '! viewable'
echo "PASS"
