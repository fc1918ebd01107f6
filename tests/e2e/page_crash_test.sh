#!/usr/bin/env bash
# A page whose web process keeps ending (killed here, as a page that crashes while it loads would end it):
# the shell reloads it a few times, the pages again in one shared web process with main's first, then stops,
# logs it once per window and shows the failure instead of reloading for ever.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-shell-driver"
SHOTS=$(e2e_shot_dir "$BUILD")

e2e_start_session
e2e_start_program "$DRIVER" --pages "$SRC/tests/e2e/pages/crash"
DRIVER_PID=$E2E_PID
WINDOWS="main settings history logs about permissions"
loads() { grep -c "^REPORT ${1:-main} loaded ok" "$E2E_OUT"; }
web_processes() { pgrep -s "$DRIVER_PID" -f WebKitWebProcess; }
# N: waits until every window's page has loaded N times, so that each kill below ends a process every page
# is running in (a page still starting on a slow machine would otherwise miss the kill).
wait_loads() {
  local deadline=$((SECONDS + 60)) window
  for window in $WINDOWS; do
    until [ "$(loads "$window")" -ge "$1" ]; do
      [ $SECONDS -lt $deadline ] || e2e_fail "the $window page loaded $(loads "$window") times, expected $1"
      sleep 0.05
    done
  done
}
kill_web_processes() {
  local pids
  pids=$(web_processes) || e2e_fail "no web process to end"
  kill -KILL $pids
}

# The six pages share one web process, at start and after each reload (a process of their own each would
# more than double the memory).
one_web_process() {
  local count
  count=$(web_processes | wc -l)
  [ "$count" = 1 ] || e2e_fail "$1: $count web processes"
}

wait_loads 1
one_web_process "at start"
# Three ends within the minute: each one reloads the pages, main first.
for n in 2 3 4; do
  kill_web_processes
  wait_loads "$n"
  one_web_process "after reload $((n - 1))"
  first=$(grep "^REPORT [a-z]* loaded ok" "$E2E_OUT" | tail -n 6 | head -n 1 | cut -d' ' -f2)
  [ "$first" = main ] || e2e_fail "reload $((n - 1)) loaded $first first"
done
[ "$(grep -c '页面进程已终止 window=main' "$E2E_OUT")" = 3 ] || e2e_fail "termination lines: $(grep -c '页面进程已终止 window=main' "$E2E_OUT")"

# The fourth within the minute: no more reloads; one line per window says so, and the failure is shown.
kill_web_processes
e2e_wait_for_line "$E2E_OUT" "页面进程一分钟内反复终止，已停止重新加载 window=main" 30 || e2e_fail "no give-up line"
for window in $WINDOWS; do
  e2e_wait_for_line "$E2E_OUT" "已停止重新加载 window=$window" 30 || e2e_fail "no give-up line for $window"
done
# The failure page needs a web process of its own; once it is up, the probe page never comes back.
deadline=$((SECONDS + 30))
until web_processes >/dev/null; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the failure page did not load"
  sleep 0.05
done
MAIN=$(e2e_wait_window "Tervia Translator" 10) || e2e_fail "main window not mapped"
# Nothing is to happen now: a reload follows a termination at once (the three above each came well within
# this pause of their kill), and the failure page is up, so two seconds leave a reload time to show.
sleep 2
e2e_screenshot "$MAIN" "$SHOTS/page_crash_failure.png"
[ "$(loads)" = 4 ] || e2e_fail "the page loaded again after the give-up: $(loads) loads"
[ "$(grep -c '已停止重新加载 window=main' "$E2E_OUT")" = 1 ] || e2e_fail "the give-up was logged more than once"
kill -0 "$DRIVER_PID" || e2e_fail "the shell ended"
echo "PASS"
