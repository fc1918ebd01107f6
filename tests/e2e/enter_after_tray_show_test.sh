#!/usr/bin/env bash
# Main hidden with Escape and shown again from the tray's first item: the first Enter in the box
# translates, every time. The keys come through XTEST, the tray click over dbusmenu from a tray host of
# our own, the translation from the fake provider on 127.0.0.1.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
HOST="$BUILD/tests/tervia-sni-host"
BOX=(300 170)  # the source box, in window coordinates at the configured width of 600

e2e_start_session
e2e_start_fake_provider "$BUILD"
e2e_make_database "$PROGRAM"
e2e_seed_fake_profile

setsid "$HOST" watcher >"$E2E_DIR/watcher.out" 2>&1 &
E2E_PIDS+=("$!")
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
e2e_wait_until "the tray item" 30 eval '"$HOST" menu 2>/dev/null | grep -qxF "item 打开翻译窗口 (Alt+Space)"'

mapped() { xwininfo -id "$MAIN" 2>/dev/null | grep -q "IsViewable"; }
hidden() { ! mapped; }
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$((MAIN))" ]; }
sessions() { grep -cF "翻译会话开始" "$E2E_OUT"; }
sessions_reach() { [ "$(sessions)" -ge "$1" ]; }
ended() { [ "$(grep -cF "翻译会话结束" "$E2E_OUT")" -ge "$1" ]; }

# A first translation with Enter, typed into the box.
e2e_wait_until "main to take the focus" 30 focused
xdotool mousemove --window "$MAIN" "${BOX[@]}" click 1
xdotool type --delay 20 "Hello from the box"
xdotool key Return
e2e_wait_until "the first session" 30 sessions_reach 1
e2e_wait_until "the first session's end" 30 ended 1

for round in $(seq 1 10); do
  before=$(sessions)
  xdotool key Escape
  e2e_wait_until "main hidden by Escape (round $round)" 20 hidden
  "$HOST" click "打开翻译窗口 (Alt+Space)" || e2e_fail "cannot click the tray item"
  e2e_wait_until "main shown by the tray (round $round)" 20 mapped
  e2e_wait_until "main focused (round $round)" 20 focused
  xdotool key Return
  e2e_wait_until "a session from the first Enter (round $round)" 20 sessions_reach $((before + 1))
  e2e_wait_until "the session's end (round $round)" 30 ended $((before + 1))
done
echo "PASS"
