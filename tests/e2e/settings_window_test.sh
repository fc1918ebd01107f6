#!/usr/bin/env bash
# The settings window in the real program, used as a new user would: open it from the tray, add a custom
# OpenAI-style profile pointing at the fake provider on 127.0.0.1, type its key, test it, fetch models,
# pick one and enable it; then translate with it. The key must be in the keyring and nowhere else (database
# file, log, the pages' replies). A preference saved here reaches another window, and the selected tab
# survives a restart. Clicks go to fixed points of the 800x800 window (its configured size); every step
# waits on what the program or the provider did, and screenshots are kept for review.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
SHOTS=$(e2e_shot_dir "$BUILD")
KEY="sk-e2e-$RANDOM$RANDOM-secret"
SERVICE=com.pelnor.tervia-translator

e2e_start_session

# The provider answers only requests that carry this key.
FAKE_OUT="$E2E_DIR/fake-provider.out"
setsid "$BUILD/tests/tervia-fake-provider" --delay-ms 20 --key "$KEY" >"$FAKE_OUT" 2>&1 </dev/null &
E2E_PIDS+=("$!")
e2e_wait_for_line "$FAKE_OUT" "PORT " 10 || e2e_fail "the fake provider did not start"
FAKE_PORT=$(awk '/^PORT /{print $2; exit}' "$FAKE_OUT")

export TERVIA_DRIVER_CONTROL="$E2E_DIR/control"
mkfifo "$TERVIA_DRIVER_CONTROL"
REQUEST=0
request() {  # VERB ARGS...: sets REPLY_TEXT to "ok <json>" or "error <json>"
  REQUEST=$((REQUEST + 1))
  echo "$REQUEST $*" >"$TERVIA_DRIVER_CONTROL"
  e2e_wait_for_line "$E2E_OUT" "[driver] reply $REQUEST " 20 || e2e_fail "no reply to: $*"
  REPLY_TEXT=$(grep -F "[driver] reply $REQUEST " "$E2E_OUT" | head -n1 | cut -d' ' -f4-)
}
calls() { grep -cF "[driver] call settings $1" "$E2E_OUT"; }
wait_calls() {  # COMMAND COUNT WHAT
  local deadline=$((SECONDS + 20))
  until [ "$(calls "$1")" -ge "$2" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$3 ($1 called $(calls "$1") times)"
    sleep 0.05
  done
}
wait_fake() {  # TEXT COUNT WHAT
  local deadline=$((SECONDS + 20))
  until [ "$(grep -cF -- "$1" "$FAKE_OUT")" -ge "$2" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$3"
    sleep 0.05
  done
}
click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; }
type_text() { xdotool type --delay 5 -- "$1"; }
shot() { e2e_screenshot "$WIN" "$SHOTS/settings-e2e-$1.png"; }
# The brightness (0-255) of one point of the window.
brightness() {
  local file="$E2E_DIR/probe.png"
  e2e_screenshot "$WIN" "$file"
  convert "$file" -format "%[fx:int(255*p{$1,$2}.intensity)]" info:
}
wait_brightness() {  # X Y lo|hi WHAT
  local deadline=$((SECONDS + 20)) value
  while :; do
    value=$(brightness "$1" "$2")
    if [ "$3" = hi ] && [ "$value" -ge 200 ]; then return 0; fi
    if [ "$3" = lo ] && [ "$value" -le 80 ]; then return 0; fi
    [ $SECONDS -lt $deadline ] || e2e_fail "$4 (brightness $value)"
    sleep 0.1
  done
}
open_settings() {
  local before
  before=$(calls list_provider_profiles)
  request tray settings
  WIN=$(e2e_wait_window "Settings" 30) || e2e_fail "the settings window did not show"
  # The lists are read once the preferences were read: the page is ready.
  wait_calls list_provider_profiles $((before + 1)) "the settings page did not read its lists"
  xdotool windowactivate --sync "$WIN" 2>/dev/null || xdotool windowfocus --sync "$WIN"
  sleep 0.3
}

# --- a new user opens the settings from the tray ----------------------------------------------------------
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
open_settings
[ "$(e2e_geometry "$WIN" | cut -d' ' -f3-)" = "800 800" ] || e2e_fail "settings window size $(e2e_geometry "$WIN")"
shot 01-general
click 400 134
sleep 0.5
shot 02-translation

# --- a custom OpenAI-style profile through the create dialog ----------------------------------------------
click 358 315
sleep 0.5
type_text "e2e-fake"
xdotool key Tab
type_text "fake-model-a"
xdotool key Tab
type_text "http://127.0.0.1:$FAKE_PORT/v1"
shot 03-create-dialog
xdotool key Return
wait_calls create_provider_profile 1 "the create dialog did not create"
wait_calls list_provider_profiles 2 "the list was not read after the create"
sleep 0.5
shot 04-created

# --- key, test, models, enable ------------------------------------------------------------------------------
# Keys and clicks may reach the page out of order, so whatever follows typing goes by keyboard: from the key
# field, Tab passes the model, the fetch button, the address and the save button to the test button.
click 399 452
type_text "$KEY"
xdotool key Tab Tab Tab Tab Tab Return  # test: saves the typed key first, then asks the provider with it
wait_calls test_provider_profile 1 "the test did not run"
wait_fake "AUTH ok /v1/chat/completions" 1 "the test did not reach the provider with the key (stored: $(secret-tool lookup service "$SERVICE" account translation-provider:e2e-fake), typed: $KEY)"
[ "$(calls update_provider_profile)" -ge 1 ] || e2e_fail "the typed key was not saved before the test"
grep -qF "AUTH denied" "$FAKE_OUT" && e2e_fail "a request went out without the key"
[ "$(secret-tool lookup service "$SERVICE" account translation-provider:e2e-fake)" = "$KEY" ] ||
  e2e_fail "the key is not in the keyring"
sleep 0.5
shot 05-tested
xdotool key shift+Tab shift+Tab shift+Tab Return  # from the test button back to the fetch button
wait_fake "AUTH ok /v1/models" 1 "the model list was not fetched with the key"
wait_calls list_provider_models 1 "the page did not ask for the models"
sleep 0.5
shot 06-fetched
xdotool key shift+Tab ctrl+a  # the model field
type_text "fake-model-b"
xdotool key shift+Tab shift+Tab shift+Tab space  # back past the clear button and the key field to the switch
wait_calls update_provider_profile 3 "enabling did not save"
DB=$(E2E_DB)
deadline=$((SECONDS + 20))
until [ "$(sqlite3 "$DB" "SELECT enabled || '|' || model FROM provider_configs WHERE provider_name = 'e2e-fake'")" = "1|fake-model-b" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the profile is not stored enabled with the picked model"
  sleep 0.1
done
[ "$(sqlite3 "$DB" "SELECT COUNT(*) FROM provider_configs WHERE enabled = 1")" = 1 ] || e2e_fail "another profile stayed on"
sleep 0.5
shot 07-enabled
