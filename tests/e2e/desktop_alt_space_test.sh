#!/usr/bin/env bash
# Alt+Space under a real window manager, openbox with its default configuration, which binds the key to its
# client menu: the program cannot take the key, says so in the log, and leaves the key to the desktop —
# main stays hidden and the focused window stays open. Once openbox runs with the binding removed, the
# program takes the key on its own (no restart) and Alt+Space brings main up as without a window manager.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
CLOSE="$BUILD/tests/tervia-x-close"

e2e_start_session
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
setsid openbox >"$E2E_DIR/openbox.log" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_until "openbox to manage the screen" 20 wm_running

count() { grep -cF -- "$1" "$E2E_OUT"; }
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q "IsViewable"; }
exists() { xwininfo -id "$1" >/dev/null 2>&1; }
TAKEN="无法独占 Alt+Space（可能已被桌面环境占用），Alt+Space 将不会唤出窗口，稍后重试"
IGNORED="Alt+Space 由桌面环境占用，忽略"
DETECTED="检测到 Alt+Space 快捷键！"
FREED="已独占 Alt+Space，快捷键恢复可用"

e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
grep -qF "$TAKEN" "$E2E_OUT" || e2e_fail "the refused grab was not logged"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
"$CLOSE" "$MAIN"
e2e_wait_until "main hidden" 20 eval '! mapped '"$MAIN"

# Another application has the focus.
setsid xev -geometry 300x200+600+400 >"$E2E_DIR/xev.out" 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"
xdotool windowactivate --sync "$XEV" 2>/dev/null || xdotool windowfocus --sync "$XEV"

# --- with the binding: the key is the desktop's ----------------------------------------------------------
xdotool key alt+space
# The program's decision is logged when the key arrives: ignored, and no task started.
e2e_wait_for_line "$E2E_OUT" "$IGNORED" 20 || e2e_fail "Alt+Space was not seen as the desktop's"
[ "$(count "$DETECTED")" -eq 0 ] || e2e_fail "Alt+Space was taken as the summon key"
xdotool key Escape  # closes openbox's client menu
mapped "$MAIN" && e2e_fail "main was shown by a key the desktop owns"
exists "$XEV" || e2e_fail "the focused window was closed"
mapped "$XEV" || e2e_fail "the focused window was hidden"

# --- without the binding: openbox restarted with it removed, the program takes the key by itself ------
sed '/<keybind key="A-space">/,/<\/keybind>/d' /etc/xdg/openbox/rc.xml >"$E2E_DIR/rc.xml"
grep -q 'A-space' "$E2E_DIR/rc.xml" && e2e_fail "the binding is still in the configuration"
setsid openbox --replace --config-file "$E2E_DIR/rc.xml" >"$E2E_DIR/openbox2.log" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_for_line "$E2E_OUT" "$FREED" 30 || e2e_fail "the program did not take the freed key"
xdotool windowactivate --sync "$XEV" 2>/dev/null || xdotool windowfocus --sync "$XEV"
xdotool key alt+space
e2e_wait_for_line "$E2E_OUT" "检测到 Alt+Space 快捷键！正在显示主窗口..." 20 || e2e_fail "Alt+Space did not summon"
e2e_wait_until "main shown by Alt+Space" 20 mapped "$MAIN"
exists "$XEV" || e2e_fail "the other window was closed"
echo "PASS"
