#!/usr/bin/env bash
# The command channel, the page scheme and the opener, checked from inside real pages: the shell driver
# serves the probe pages of tests/e2e/pages/channel to all six windows; each check reports one line.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-shell-driver"

e2e_start_session
# A stand-in for xdg-open that records its argument vector, one argument per line.
mkdir -p "$E2E_DIR/bin"
cat >"$E2E_DIR/bin/xdg-open" <<SCRIPT
#!/bin/sh
for arg in "\$@"; do printf '%s\n' "\$arg"; done >>"$E2E_DIR/opened"
printf -- '--\n' >>"$E2E_DIR/opened"
SCRIPT
chmod +x "$E2E_DIR/bin/xdg-open"
export PATH="$E2E_DIR/bin:$PATH"

e2e_start_program "$DRIVER" --pages "$SRC/tests/e2e/pages/channel"
DRIVER_PID=$E2E_PID
# Waits for a report line while the pages make progress: on a loaded machine six pages in one web process
# may take long to start, so the bound counts from the last line any page reported, and a failed check
# or an ended driver stops the wait at once.
wait_report() {  # LINE WHAT
  local seen=-1 lines deadline
  until grep -qF -- "$1" "$E2E_OUT"; do
    grep -q '^REPORT .* FAIL' "$E2E_OUT" && e2e_fail "$2; failed checks: $(grep '^REPORT .* FAIL' "$E2E_OUT")"
    # The driver may write the line and end between the two checks: the line decides once it has ended.
    if ! kill -0 "$DRIVER_PID" 2>/dev/null; then
      grep -qF -- "$1" "$E2E_OUT" && break
      e2e_fail "$2; the driver ended: $(tail -n 5 "$E2E_ERR")"
    fi
    lines=$(wc -l <"$E2E_OUT")
    if [ "$lines" != "$seen" ]; then
      seen=$lines
      deadline=$((SECONDS + 90))
    fi
    [ $SECONDS -lt "$deadline" ] || e2e_fail "$2 (no page reported anything for 90 s)"
    sleep 0.05
  done
}
for window in settings history logs about permissions; do
  wait_report "REPORT $window done ok" "the $window page did not finish its checks"
done
# Main restarts the process once (same pid, a new image) and then exits with code 7.
wait_report "REPORT main exiting ok" "the main page did not restart and exit"
wait "$DRIVER_PID"
code=$?
[ "$code" = 7 ] || e2e_fail "exit code $code after the page's exit"
grep '^REPORT' "$E2E_OUT"
if grep -q '^REPORT .* FAIL' "$E2E_OUT"; then e2e_fail "failed checks: $(grep '^REPORT .* FAIL' "$E2E_OUT")"; fi
[ "$(grep -c '应用启动中...' "$E2E_OUT")" = 2 ] || e2e_fail "the restart did not start the program anew"
for check in "main echo" "main plain-failure" "main unknown-command" "main granted-unimplemented" "main ungranted" \
  "main event-payload" "main unlisten" "main csp-inline-blocked" "main csp-connect-src" "main fallback /settings" \
  "main opener-file" "main frame-refused" "main storage-shared" "main restarted" "main storage-survived-restart" \
  "settings restart-refused" "settings updater-refused" "about app-name" "history navigation-refused" \
  "logs whoami"; do
  grep -qF "REPORT $check ok" "$E2E_OUT" || e2e_fail "check $check did not report"
done

# The opener got each address as one argument, and nothing else was opened.
deadline=$((SECONDS + 10))
until [ "$(grep -c -- '^--$' "$E2E_DIR/opened" 2>/dev/null)" = 2 ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "opener calls: $(cat "$E2E_DIR/opened" 2>/dev/null)"
  sleep 0.05
done
expected=$(printf '%s\n' 'https://example.invalid/a b;touch x' -- 'https://example.invalid/clicked' --)
[ "$(cat "$E2E_DIR/opened")" = "$expected" ] || e2e_fail "opener arguments: $(cat "$E2E_DIR/opened")"
[ ! -e x ] && [ ! -e "$HOME/x" ] || e2e_fail "an address ran as a command"
echo "PASS"
