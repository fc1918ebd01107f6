#!/usr/bin/env bash
# The global gestures of the real program, typed through XTEST on a display with two monitors: a double
# Ctrl+C brings main up with the clipboard's text on the monitor under the pointer; presses 0.7 s apart or
# with Ctrl let go between do nothing; Alt+Space never reaches the focused application while Ctrl+C does.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
CLOSE="$BUILD/tests/tervia-x-close"
SPLIT="$BUILD/tests/tervia-split-monitors.so"

E2E_SCREEN=1800x900x24
e2e_start_session
# LEFT 1000x900 at the origin, RIGHT 800x600 beside it (the shim lets the toolkit see the second one).
xrandr --setmonitor LEFT 1000/260x900/240+0+0 screen >/dev/null &&
  xrandr --setmonitor RIGHT 800/210x600/160+1000+0 none >/dev/null || e2e_fail "cannot set up the monitors"

count() { grep -cF -- "$1" "$E2E_OUT"; }
wait_count() {  # TEXT N [SECS]
  local deadline=$((SECONDS + ${3:-30}))
  until [ "$(count "$1")" -ge "$2" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}
mapped() { xwininfo -id "$MAIN" 2>/dev/null | grep -q "IsViewable"; }
wait_mapped() {
  local deadline=$((SECONDS + 20))
  until mapped; do
    [ $SECONDS -lt $deadline ] || e2e_fail "main was not shown ($1)"
    sleep 0.05
  done
}
hide_main() {
  "$CLOSE" "$MAIN"
  local deadline=$((SECONDS + 20))
  while mapped; do
    [ $SECONDS -lt $deadline ] || e2e_fail "main was not hidden"
    sleep 0.05
  done
}
expect_place() {  # X Y WHAT
  local x y
  read -r x y _ _ < <(e2e_geometry "$MAIN")
  [ "$x" -eq "$1" ] && [ "$y" -eq "$2" ] || e2e_fail "$3: main at $x,$y, expected $1,$2"
}

FIRST="检测到第一次 Ctrl+C"
DOUBLE="检测到双击 Ctrl+C！触发悬浮翻译..."
SHOWN="main-show 事件发送成功，文本长度: "

e2e_start_program env LD_PRELOAD="$SPLIT" "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
hide_main

# --- a double copy: the untrimmed text's character count (not bytes), main on the pointer's monitor ---
printf '  Hello, 世界  ' | xclip -selection clipboard
xdotool mousemove 1400 300
xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
wait_count "$DOUBLE" 1 || e2e_fail "no double copy"
e2e_wait_for_line "$E2E_OUT" "剪贴板内容读取成功，长度: 13 字符" 20 || e2e_fail "clipboard length line"
e2e_wait_for_line "$E2E_OUT" "${SHOWN}13" 20 || e2e_fail "no main-show line"
wait_mapped "double copy on the right monitor"
expect_place 1100 30 "double copy on the right monitor"  # 1000 + (800 - 600) / 2, 5 % of 600

hide_main
xdotool mousemove 300 300
xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
wait_count "$SHOWN" 2 || e2e_fail "no second main-show"
wait_mapped "double copy on the left monitor"
expect_place 200 45 "double copy on the left monitor"  # (1000 - 600) / 2, 5 % of 900

# --- presses 0.7 s apart, then with Ctrl let go between: two first presses each, nothing shown ---------
for keys in "keydown ctrl key c sleep 0.7 key c keyup ctrl" "key ctrl+c sleep 0.15 key ctrl+c"; do
  hide_main
  firsts=$(count "$FIRST")
  doubles=$(count "$DOUBLE")
  # shellcheck disable=SC2086
  xdotool $keys
  # The second press is judged when its line is written: a new first press, not a double.
  wait_count "$FIRST" $((firsts + 2)) || e2e_fail "presses not seen: $keys"
  [ "$(count "$DOUBLE")" -eq "$doubles" ] || e2e_fail "double copy from: $keys"
  # Nothing is to happen: the second press has been judged (its line is out), and a show would follow that
  # judgement at once; 0.3 s lets such a map reach the X server before main is looked at.
  sleep 0.3
  ! mapped || e2e_fail "main shown after: $keys"
done
[ "$(count "$SHOWN")" -eq 2 ] || e2e_fail "an extra main-show went out"

# --- the focused application gets Ctrl+C but never Alt+Space --------------------------------------------
hide_main
setsid stdbuf -oL xev -geometry 300x200+600+500 >"$E2E_DIR/xev.out" 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"
# Key presses that xev received with the keysym "0x63, c" and the like.
xev_keys() { grep -A2 "^KeyPress event" "$E2E_DIR/xev.out" | grep -cF "(keysym $1)"; }
wait_xev() {  # KEYSYM N
  local deadline=$((SECONDS + 20))
  until [ "$(xev_keys "$1")" -ge "$2" ]; do
    [ $SECONDS -lt $deadline ] || { tail -n 30 "$E2E_DIR/xev.out" >&2; e2e_fail "xev did not get $1"; }
    sleep 0.05
  done
}
xdotool windowfocus --sync "$XEV"
xdotool key ctrl+c
wait_xev "0x63, c" 1
options=$(count "检测到 Alt+Space 快捷键！")
xdotool mousemove 1400 300
xdotool key alt+space
wait_count "检测到 Alt+Space 快捷键！" $((options + 1)) || e2e_fail "Alt+Space not detected"
e2e_wait_for_line "$E2E_OUT" "检测到 Alt+Space 快捷键！正在显示主窗口..." 20 || e2e_fail "Alt+Space task did not run"
wait_mapped "Alt+Space"
expect_place 1100 30 "Alt+Space with the pointer on the right monitor"
# Events reach xev in order: once a later Ctrl+C has arrived, a delivered Space would have too.
xdotool windowfocus --sync "$XEV"
xdotool key ctrl+c
wait_xev "0x63, c" 2
[ "$(xev_keys "0x20, space")" -eq 0 ] || e2e_fail "Alt+Space reached the focused window"
echo "PASS"
