#!/usr/bin/env bash
# The permission guide of the real program on an X11 display that offers XInput 2.2: shown from the
# settings command, it takes the Linux branch in the granted state, fits its content, checks once and does
# not poll; "open the application folder" hands the folder to the opener; with no opener to start, the
# reveal and privacy-pane commands fail with the system's text instead of succeeding. Screenshots in both
# themes and languages go to <build>/e2e-screenshots.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
e2e_skip_without_pages "$BUILD"
SHOTS=$(e2e_shot_dir "$BUILD")

e2e_start_session
# The program finds only this stand-in opener, which records its argument vector.
mkdir -p "$E2E_DIR/bin"
cat >"$E2E_DIR/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$@" >>"$E2E_DIR/opened"
SCRIPT
chmod +x "$E2E_DIR/bin/xdg-open"

e2e_driver_control

e2e_start_program env PATH="$E2E_DIR/bin" "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
# XInput 2.2 is there: the listener starts and nothing is handed to the opener.
grep -qF "检查辅助功能权限: 已授权" "$E2E_OUT" || e2e_fail "the display was not found usable"
[ ! -e "$E2E_DIR/opened" ] || e2e_fail "the start opened: $(cat "$E2E_DIR/opened")"
e2e_request call main hide_window '{}'

e2e_request call settings show_permissions_window '{}'
[ "$REPLY_TEXT" = "ok null" ] || e2e_fail "show_permissions_window: $REPLY_TEXT"
GUIDE=$(e2e_wait_window "权限助手" 20) || e2e_fail "the guide was not shown"
e2e_wait_page_calls permissions check_accessibility 1
e2e_wait_page_calls permissions get_app_bundle_path 1
e2e_wait_fitted permissions "$GUIDE" "the guide"
[ "$E2E_FITTED" -ge 160 ] && [ "$E2E_FITTED" -lt 700 ] || e2e_fail "the guide fitted to $E2E_FITTED"
e2e_screenshot "$GUIDE" "$SHOTS/permissions-real-zh-CN-dark.png"
# Granted at the first check: no poll follows.
checks=$(e2e_page_calls permissions check_accessibility)
# Nothing is to happen: a polling guide checks every 1.5 s, so 3.5 s holds two of its rounds.
sleep 3.5
[ "$(e2e_page_calls permissions check_accessibility)" -eq "$checks" ] || e2e_fail "the guide polled although granted"

# "Open the application folder": the folder that holds the AppDir.
e2e_click permissions '[data-testid=permission-reveal]'
e2e_wait_page_calls permissions reveal_app_in_finder 1
deadline=$((SECONDS + 20))
until [ -s "$E2E_DIR/opened" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the opener was not started"
  sleep 0.05
done
bundle=$(dirname "$(dirname "$(dirname "$(readlink -f "$DRIVER")")")")
[ "$(cat "$E2E_DIR/opened")" = "$(dirname "$bundle")" ] || e2e_fail "opened $(cat "$E2E_DIR/opened"), expected $(dirname "$bundle")"
# Check again: one more check.
e2e_click permissions '[data-testid=permission-recheck]'
e2e_wait_page_calls permissions check_accessibility $((checks + 1))

for combo in "en light" "zh-CN light" "en dark"; do
  set -- $combo
  e2e_save_preferences "$1" "$2"
  e2e_wait_look permissions "$1" "$2"
  e2e_wait_fitted permissions "$GUIDE" "the guide"
  e2e_screenshot "$GUIDE" "$SHOTS/permissions-real-$1-$2.png"
done

# No opener to start: a failure with the system's text, not a success.
rm "$E2E_DIR/bin/xdg-open"
e2e_request call permissions reveal_app_in_finder '{}'
[[ "$REPLY_TEXT" == error*xdg-open* ]] || e2e_fail "reveal without an opener: $REPLY_TEXT"
e2e_request call permissions open_privacy_panel '{"panel":"accessibility"}'
[[ "$REPLY_TEXT" == error*xdg-open* ]] || e2e_fail "privacy pane without an opener: $REPLY_TEXT"
echo "PASS"
