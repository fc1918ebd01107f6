#!/usr/bin/env bash
# Workspaces on X11 (EWMH): main, up on a desktop the user has since left, comes to the current desktop when
# Alt+Space summons it; the start-up says it enabled that only when it did.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
DESKTOPS="$BUILD/tests/tervia-ewmh-desktops"

e2e_start_session
# A window manager's desktops, there before the program as on a desktop.
DESKTOPS_OUT="$E2E_DIR/desktops.out"
setsid "$DESKTOPS" >"$DESKTOPS_OUT" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_for_line "$DESKTOPS_OUT" "ready" 20 || e2e_fail "the desktops did not start"

desktop_of() { xprop -id "$1" _NET_WM_DESKTOP | sed -n 's/.* = //p'; }

e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 30 || e2e_fail "start-up did not finish"
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main was not shown at start"
grep -qF "已为窗口 main 启用跟随当前桌面" "$E2E_OUT" || e2e_fail "the workspace behaviour was not enabled"

# The user goes to desktop 1; main stays up on desktop 0.
xprop -id "$MAIN" -f _NET_WM_DESKTOP 32c -set _NET_WM_DESKTOP 0
xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP 1
[ "$(desktop_of "$MAIN")" = 0 ] || e2e_fail "main not on desktop 0"

xdotool key alt+space
e2e_wait_for_line "$E2E_OUT" "检测到 Alt+Space 快捷键！正在显示主窗口..." 20 || e2e_fail "Alt+Space task did not run"
on_desktop_1() { [ "$(desktop_of "$MAIN")" = 1 ]; }
e2e_wait_until "main on desktop 1" 20 on_desktop_1
xwininfo -id "$MAIN" | grep -q IsViewable || e2e_fail "main is no longer shown"
echo "PASS"
