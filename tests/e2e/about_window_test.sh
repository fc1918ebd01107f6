#!/usr/bin/env bash
# The about window of the real program as a new user meets it: hidden, its page reads nothing; shown from
# the tray, it reads the version,
# its height is the height its page measured; seven activations of the version turn developer mode on, the
# tray menu (read over D-Bus from the exported menu) gains "日志", and the window grows by the new row.
# Screenshots in both themes and languages go to <build>/e2e-screenshots.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
e2e_skip_without_pages "$BUILD"
SHOTS=$(e2e_shot_dir "$BUILD")
BUS_NAME=com.pelnor.tervia-translator

e2e_start_session
e2e_driver_control
# The labels of the tray menu, as a panel would read them.
tray_labels() {
  local path="" deadline=$((SECONDS + 20))
  while [ -z "$path" ]; do
    path=$(gdbus introspect --session --dest "$BUS_NAME" --object-path /org/ayatana/NotificationItem --recurse 2>/dev/null |
      grep -o '/org/ayatana/NotificationItem/[A-Za-z0-9_]*/Menu' | head -n1)
    [ -n "$path" ] && break
    [ $SECONDS -lt $deadline ] || e2e_fail "no tray menu on the session bus"
    sleep 0.1
  done
  gdbus call --session --dest "$BUS_NAME" --object-path "$path" --method com.canonical.dbusmenu.GetLayout -- 0 -1 "['label']" |
    grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/" | tr '\n' ' '
}
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
labels=$(tray_labels)
[[ "$labels" == *"关于"* && "$labels" != *"日志"* ]] || e2e_fail "tray before developer mode: $labels"

# The page of the hidden window has loaded but reads nothing until the window is shown: the web view
# reports a hidden window's document as hidden (the permission guide's poll relies on this too).
e2e_wait_page_calls about get_app_preferences 1
e2e_wait_page about "the about view mounted" "!!document.querySelector('[data-testid=about-window]')"
# Nothing is to happen: a page that read while hidden does so as it mounts, which took place above; a second
# is many times what the same read takes once the window is shown below.
sleep 1
[ "$(e2e_page_calls about get_app_info)" -eq 0 ] || e2e_fail "the hidden about page read the information"
e2e_request tray about
ABOUT=$(e2e_wait_window "关于" 20) || e2e_fail "the about item did not show the about window"
e2e_wait_page_calls about get_app_info 1
e2e_wait_fitted about "$ABOUT" about
# Natural height: well under the configured 360 and far from any cap.
[ "$E2E_FITTED" -ge 160 ] && [ "$E2E_FITTED" -lt 360 ] || e2e_fail "about fitted to $E2E_FITTED"
BEFORE=$E2E_FITTED
e2e_screenshot "$ABOUT" "$SHOTS/about-real-first-start.png"

# Seven activations of the version by keyboard (the first focusable element).
xdotool windowfocus --sync "$ABOUT" 2>/dev/null || true
xdotool key --window "$ABOUT" --delay 80 Tab Return Return Return Return Return Return
# Nothing is to happen: a page that took six for enough would call at the sixth key, as it calls at once at
# the seventh below; 0.3 s on top of the 80 ms between keys leaves that call time to arrive.
sleep 0.3
[ "$(e2e_page_calls about enable_dev_mode)" -eq 0 ] || e2e_fail "six activations turned developer mode on"
xdotool key --window "$ABOUT" Return
e2e_wait_page_calls about enable_dev_mode 1
deadline=$((SECONDS + 20))
until labels=$(tray_labels); [[ "$labels" == *"关于 日志 退出"* ]]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the tray did not gain its Logs item: $labels"
  sleep 0.1
done
# The developer-mode row makes the content, and so the window, taller.
deadline=$((SECONDS + 20))
until [ "$(e2e_last_requested_height about | cut -d. -f1)" -gt "$BEFORE" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "no taller size request after developer mode"
  sleep 0.05
done
e2e_wait_fitted about "$ABOUT" about
[ "$E2E_FITTED" -gt "$BEFORE" ] || e2e_fail "about did not grow: $BEFORE -> $E2E_FITTED"
e2e_screenshot "$ABOUT" "$SHOTS/about-real-dev-mode-zh-CN-dark.png"
# Once on, further activations are inert.
xdotool key --window "$ABOUT" --delay 50 Return Return Return Return Return Return Return
e2e_request call about get_app_info '{}'
# Whether the listener holds Alt+Space is not this test's matter.
[ "$(sed 's/,"alt_space_held":[a-z]*//' <<<"$REPLY_TEXT")" = 'ok {"version":"1.4.1","dev_mode":true}' ] ||
  e2e_fail "get_app_info: $REPLY_TEXT"
# Nothing is to happen: as above, a call would come at the key that made it, all typed before the request.
sleep 0.3
[ "$(e2e_page_calls about enable_dev_mode)" -eq 1 ] || e2e_fail "developer mode was asked for again"

# Both languages and themes, as the settings window would switch them.
for combo in "en light" "zh-CN light" "en dark"; do
  set -- $combo
  e2e_save_preferences "$1" "$2"
  e2e_wait_look about "$1" "$2"
  e2e_wait_fitted about "$ABOUT" about
  e2e_screenshot "$ABOUT" "$SHOTS/about-real-$1-$2.png"
done
echo "PASS"
