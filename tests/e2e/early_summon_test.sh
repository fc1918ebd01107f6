#!/usr/bin/env bash
# A double copy in the first moment after start, before main's page listens, and one while the pages reload
# after their web process ended: either way main shows with the copied text (its auto translation reaches the
# fake provider and history), and the log says whether the event went out at once or was kept for the page.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
e2e_skip_without_pages "$BUILD"

e2e_start_session
e2e_start_fake_provider "$BUILD" 20
e2e_make_database "$PROGRAM"
e2e_seed_fake_profile
DB=$(E2E_DB)

history_has() { [ "$(sqlite3 "$DB" "SELECT count(*) FROM translation_history WHERE translated_text = '$1'")" -ge 1 ]; }
sent_or_kept() {  # N: that many main-show events went out or were kept
  [ "$(grep -cE "main-show 事件(发送成功|已保留，页面开始监听后送达)，文本长度" "$E2E_OUT")" -ge "$1" ]
}
double_copy() {  # TEXT: copied in the other application, then Ctrl+C twice there
  printf '%s' "$1" | xclip -selection clipboard
  xdotool windowfocus --sync "$XEV"
  xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
}

# Another application to copy from, up before the program so the copy can follow its start at once.
setsid xev -geometry 300x200+900+550 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"

# --- at once after start-up: the page may not listen yet -------------------------------------------------
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
EARLY="Copied right after the start"
double_copy "$EARLY"
e2e_wait_until "the early main-show to go out or be kept" 30 sent_or_kept 1
e2e_wait_until "main to translate the early copy" 60 history_has "[zh-CN] $EARLY"
if grep -q "main-show 事件已保留" "$E2E_OUT"; then
  e2e_wait_for_line "$E2E_OUT" "已送达保留的事件 event=main-show window=main" 30 || e2e_fail "the kept event was not delivered"
fi

# --- while the pages reload after their web process ended ----------------------------------------------
MAIN_PID=$E2E_PID
pids=$(pgrep -s "$MAIN_PID" -f WebKitWebProcess) || e2e_fail "no web process"
kill -KILL $pids
e2e_wait_for_line "$E2E_OUT" "页面进程已终止 window=main" 20 || e2e_fail "the end of the web process was not seen"
RELOADED="Copied while the pages reload"
double_copy "$RELOADED"
e2e_wait_until "the second main-show to go out or be kept" 30 sent_or_kept 2
e2e_wait_until "main to translate the copy made during the reload" 60 history_has "[zh-CN] $RELOADED"
kill -0 "$MAIN_PID" || e2e_fail "the program ended"
echo "PASS"
