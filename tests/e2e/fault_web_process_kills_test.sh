#!/usr/bin/env bash
# The pages' web process killed again and again (past the point where the pages give up and show the failure)
# while double copies, Alt+Space, translations and page calls go on; then one more kill followed at once by
# SIGINT (Ctrl+C in a terminal). The program keeps running throughout (the quiet spell that tears down the
# messages' script context included), answers calls, quits with status 0, and no sanitizer reports anything.
# Runs in about a minute.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"

e2e_start_session
e2e_start_fake_provider "$BUILD" 30
e2e_make_database "$DRIVER"
e2e_seed_fake_profile
e2e_driver_control

setsid xev -geometry 300x200+900+550 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"

e2e_start_program "$DRIVER"
PROGRAM_PID=$E2E_PID
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
web_processes() { pgrep -s "$PROGRAM_PID" -f WebKitWebProcess; }
# Only processes past their first instant: WebKit ends the whole program on purpose (g_error "readPIDFromPeer:
# Unexpected short read from PID socket") when a web process dies before it has reported itself, which no
# program built on it can prevent; 2 s is well past that hand-shake.
grown_web_processes() { pgrep -O 2 -s "$PROGRAM_PID" -f WebKitWebProcess; }
has_web_process() { web_processes >/dev/null; }
e2e_wait_until "a web process" 30 has_web_process
alive() { kill -0 "$PROGRAM_PID" 2>/dev/null || e2e_fail "the program ended: $(tail -n 20 "$E2E_ERR")"; }

# The gestures and calls run beside the kills until told to stop.
STOP="$E2E_DIR/stop"
gestures() {
  local n=0
  until [ -e "$STOP" ]; do
    n=$((n + 1))
    printf 'Stress copy %d %s' "$n" "$(head -c 600 /dev/urandom | base64 -w0)" | xclip -selection clipboard
    xdotool windowfocus "$XEV" 2>/dev/null
    xdotool keydown ctrl key c sleep 0.1 key c keyup ctrl
    sleep 0.3
    [ $((n % 3)) -eq 0 ] && xdotool key alt+space
    sleep 0.3
  done
}
calls() {
  local n=1000
  until [ -e "$STOP" ]; do
    for request in "call main get_main_pinned {}" "call settings get_app_preferences {}" \
      "call history get_history_stats {}" "call logs get_logs {}" \
      "call main set_main_pinned {\"pinned\":false}"; do
      n=$((n + 1))
      echo "$n $request" >"$TERVIA_DRIVER_CONTROL"
    done
    sleep 0.2
  done
}
gestures >"$E2E_DIR/gestures.log" 2>&1 &
GESTURES=$!
calls >"$E2E_DIR/calls.log" 2>&1 &
CALLS=$!
E2E_PIDS+=("$GESTURES" "$CALLS")

# Each kill at a different moment after the last reload's processes have grown (some while pages still load,
# as the hidden ones do after main). The fourth end within the minute makes the pages give up.
has_grown_web_process() { grown_web_processes >/dev/null; }
for kill in 1 2 3 4; do
  e2e_wait_until "kill $kill: a web process to kill" 60 has_grown_web_process
  sleep "0.$((RANDOM % 9 + 1))"
  pids=$(grown_web_processes) && kill -KILL $pids
  alive
done
e2e_wait_for_line "$E2E_OUT" "页面进程一分钟内反复终止，已停止重新加载 window=main" 30 || e2e_fail "no give-up"
# The failure pages have a process each: all but one are killed, one by one, while the gestures go on.
all_grown() { has_grown_web_process && [ "$(grown_web_processes | wc -l)" = "$(web_processes | wc -l)" ]; }
e2e_wait_until "the failure pages' processes" 60 all_grown
read -r -a failure_pids <<<"$(grown_web_processes | tr '\n' ' ')"
for pid in "${failure_pids[@]:1}"; do
  kill -KILL "$pid"
  sleep "0.$((RANDOM % 9 + 1))"
  alive
done
touch "$STOP"
wait "$GESTURES" "$CALLS" 2>/dev/null

# Calls are still answered.
e2e_request call main get_main_pinned "{}"
[ "$REPLY_TEXT" = "ok false" ] || e2e_fail "get_main_pinned after the kills: $REPLY_TEXT"
# WebKit tears down the script context of the pages' messages once none came for 10 s; 12 s of quiet lets
# that teardown run here too (nothing else can be seen to wait for).
sleep 12
alive

# One more kill, and SIGINT right after it.
pids=$(grown_web_processes) && kill -KILL $pids
kill -INT "$PROGRAM_PID"
(sleep 30 && kill -KILL "$PROGRAM_PID" 2>/dev/null) &
watchdog=$!
wait "$PROGRAM_PID"
status=$?
kill "$watchdog" 2>/dev/null
[ "$status" -eq 0 ] || e2e_fail "the program ended with status $status"
if grep -E "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer" "$E2E_ERR"; then
  e2e_fail "a sanitizer reported"
fi
echo "PASS"
