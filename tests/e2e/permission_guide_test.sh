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
if grep -q "placeholder_pages" "$BUILD/generated/pages_dir.txt" 2>/dev/null; then
  echo "the program carries placeholder pages (front end not built): nothing to check"
  exit 0
fi
SHOTS=$(e2e_shot_dir "$BUILD")

e2e_start_session
# The program finds only this stand-in opener, which records its argument vector.
mkdir -p "$E2E_DIR/bin"
cat >"$E2E_DIR/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$@" >>"$E2E_DIR/opened"
SCRIPT
chmod +x "$E2E_DIR/bin/xdg-open"

export TERVIA_DRIVER_CONTROL="$E2E_DIR/control"
mkfifo "$TERVIA_DRIVER_CONTROL"
REQUEST=0
request() {
  REQUEST=$((REQUEST + 1))
  echo "$REQUEST $*" >"$TERVIA_DRIVER_CONTROL"
  e2e_wait_for_line "$E2E_OUT" "[driver] reply $REQUEST " 20 || e2e_fail "no reply to: $*"
  REPLY_TEXT=$(grep -F "[driver] reply $REQUEST " "$E2E_OUT" | head -n1 | cut -d' ' -f4-)
}
calls() { grep -cF "[driver] call $1 $2" "$E2E_OUT"; }
wait_calls() {  # LABEL COMMAND COUNT
  local deadline=$((SECONDS + 20))
  until [ "$(calls "$1" "$2")" -ge "$3" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$1 did not call $2 $3 time(s)"
    sleep 0.05
  done
}
last_requested() {
  grep -F "[driver] call permissions resize_adaptive_window " "$E2E_OUT" | tail -n1 | grep -o '"contentHeight":[0-9.]*' | cut -d: -f2
}
wait_fitted() {
  local deadline=$((SECONDS + 20)) h want before
  while :; do
    before=$(calls permissions resize_adaptive_window)
    want=$(last_requested)
    read -r _ _ _ h < <(e2e_geometry "$GUIDE")
    if [ -n "$want" ] && [ "$h" = "${want%.*}" ]; then
      sleep 0.5
      [ "$(calls permissions resize_adaptive_window)" = "$before" ] && break
    fi
    [ $SECONDS -lt $deadline ] || e2e_fail "the guide is $h high, its page asked for $want"
    sleep 0.05
  done
  FITTED=$h
}
prefs() {  # LOCALE THEME
  request call settings save_app_preferences \
    "{\"preferences\":{\"theme\":\"$2\",\"primary_target\":\"zh-CN\",\"secondary_target\":\"en\",\"locale\":\"$1\",\"hotkey_double_copy\":true,\"hotkey_alt_space\":true}}"
  [ "$REPLY_TEXT" = "ok null" ] || e2e_fail "preferences not saved: $REPLY_TEXT"
}

e2e_start_program env PATH="$E2E_DIR/bin" "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
# XInput 2.2 is there: the listener starts and nothing is handed to the opener.
grep -qF "检查辅助功能权限: 已授权" "$E2E_OUT" || e2e_fail "the display was not found usable"
[ ! -e "$E2E_DIR/opened" ] || e2e_fail "the start opened: $(cat "$E2E_DIR/opened")"
request call main hide_window '{}'

request call settings show_permissions_window '{}'
[ "$REPLY_TEXT" = "ok null" ] || e2e_fail "show_permissions_window: $REPLY_TEXT"
GUIDE=$(e2e_wait_window "权限助手" 20) || e2e_fail "the guide was not shown"
wait_calls permissions check_accessibility 1
wait_calls permissions get_app_bundle_path 1
wait_fitted
[ "$FITTED" -ge 160 ] && [ "$FITTED" -lt 700 ] || e2e_fail "the guide fitted to $FITTED"
e2e_screenshot "$GUIDE" "$SHOTS/permissions-real-zh-CN-dark.png"
# Granted at the first check: no poll follows.
checks=$(calls permissions check_accessibility)
sleep 3.5
[ "$(calls permissions check_accessibility)" -eq "$checks" ] || e2e_fail "the guide polled although granted"

# "Open the application folder" (the first control) by keyboard: the folder that holds the AppDir.
xdotool windowfocus --sync "$GUIDE" 2>/dev/null || true
xdotool key --window "$GUIDE" --delay 80 Tab Return
wait_calls permissions reveal_app_in_finder 1
deadline=$((SECONDS + 20))
until [ -s "$E2E_DIR/opened" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the opener was not started"
  sleep 0.05
done
bundle=$(dirname "$(dirname "$(dirname "$(readlink -f "$DRIVER")")")")
[ "$(cat "$E2E_DIR/opened")" = "$(dirname "$bundle")" ] || e2e_fail "opened $(cat "$E2E_DIR/opened"), expected $(dirname "$bundle")"
# Check again: one more check.
xdotool key --window "$GUIDE" Tab Return
wait_calls permissions check_accessibility $((checks + 1))

for combo in "en light" "zh-CN light" "en dark"; do
  set -- $combo
  prefs "$1" "$2"
  sleep 0.6
  wait_fitted
  e2e_screenshot "$GUIDE" "$SHOTS/permissions-real-$1-$2.png"
done

# No opener to start: a failure with the system's text, not a success.
rm "$E2E_DIR/bin/xdg-open"
request call permissions reveal_app_in_finder '{}'
[[ "$REPLY_TEXT" == error*xdg-open* ]] || e2e_fail "reveal without an opener: $REPLY_TEXT"
request call permissions open_privacy_panel '{"panel":"accessibility"}'
[[ "$REPLY_TEXT" == error*xdg-open* ]] || e2e_fail "privacy pane without an opener: $REPLY_TEXT"
echo "PASS"
