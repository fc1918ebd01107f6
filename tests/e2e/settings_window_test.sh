#!/usr/bin/env bash
# The settings window in the real program, used as a new user would: open it from the tray, add a custom
# OpenAI-style profile pointing at the fake provider on 127.0.0.1, type its key, test it, fetch models,
# pick one and enable it; then translate a double Ctrl+C with it in main. The key must be in the keyring and
# nowhere else (database file, log, the pages' replies). A preference saved here reaches another window, and
# the selected tab survives a restart. The program runs under the desktop driver (the same program with a
# control pipe for the tray and for reading what the pages asked), except for the translation, which the
# plain program makes. Clicks go to the elements of the page by their selectors (their boxes read from the
# page); every step waits on what the page, the program or the provider did, and screenshots are kept for
# review.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
SHOTS=$(e2e_shot_dir "$BUILD")
KEY="sk-e2e-$RANDOM$RANDOM-secret"
SERVICE=com.pelnor.tervia-translator

E2E_SCREEN=1800x900x24  # room for the settings window and another one beside it
e2e_start_session

# The provider answers only requests that carry this key.
e2e_start_fake_provider "$BUILD" 20 --key "$KEY"

e2e_driver_control
request() { e2e_request "$@"; }  # VERB ARGS...: sets REPLY_TEXT to "ok <json>" or "error <json>"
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
click() { e2e_click settings "$1" "${2:-}"; }  # SELECTOR [WHAT]
in_page() { e2e_wait_page settings "$1" "$2"; }  # WHAT EXPRESSION
el() { printf 'document.querySelector(%s)' "'$1'"; }  # SELECTOR: the element, in a page expression
type_into() { e2e_type_into settings "$1" "$2"; }  # SELECTOR TEXT
tab_selected() { in_page "$1 selected" "$(el "$1")?.getAttribute('aria-selected') === 'true'"; }  # SELECTOR
shot() { e2e_settled_screenshot "$WIN" "$SHOTS/settings-e2e-$1.png"; }
# The brightness (0-255) of one point of the window.
brightness() {
  local file="$E2E_DIR/probe.png"
  e2e_screenshot "$WIN" "$file"
  convert "$file" -format "%[fx:int(255*p{$1,$2}.intensity)]" info:
}
# The brightness of an element's background, a point inside its top edge clear of its text: sets BRIGHTNESS
# (the request is made here, not in a subshell, so the requests keep counting).
element_brightness() {  # SELECTOR
  local wx wy x y h
  e2e_request box settings "$1"
  case "$REPLY_TEXT" in ok*) ;; *) e2e_fail "no box for $1 ($REPLY_TEXT)" ;; esac
  read -r wx wy _ _ < <(e2e_geometry "$WIN")
  x=$(printf '%s' "$REPLY_TEXT" | grep -o '"x":[0-9]*' | cut -d: -f2)
  y=$(printf '%s' "$REPLY_TEXT" | grep -o '"y":[0-9]*' | cut -d: -f2)
  h=$(printf '%s' "$REPLY_TEXT" | grep -o '"height":[0-9]*' | cut -d: -f2)
  BRIGHTNESS=$(brightness $((x - wx)) $((y - h / 2 + 4 - wy)))
}
wait_brightness() {  # X Y -le|-ge VALUE WHAT
  local deadline=$((SECONDS + 20)) value
  while :; do
    value=$(brightness "$1" "$2")
    [ "$value" "$3" "$4" ] && return 0
    [ $SECONDS -lt $deadline ] || e2e_fail "$5 (brightness $value)"
    sleep 0.1
  done
}
open_settings() {
  local before
  # Main is shown at start once its page has content; without a window manager the window mapped last lies
  # on top, so settings opens after it and main covers none of the places clicked below.
  e2e_wait_for_line "$E2E_OUT" "页面已显示内容 window=main" 60 || e2e_fail "main's page showed no content"
  before=$(calls list_provider_profiles)
  request tray settings
  WIN=$(e2e_wait_window "Settings" 30) || e2e_fail "the settings window did not show"
  # The lists are read once the preferences were read: the page is ready.
  wait_calls list_provider_profiles $((before + 1)) "the settings page did not read its lists"
  xdotool windowactivate --sync "$WIN" 2>/dev/null || xdotool windowfocus --sync "$WIN"
}

# --- a new user opens the settings from the tray ----------------------------------------------------------
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
open_settings
[ "$(e2e_geometry "$WIN" | cut -d' ' -f3-)" = "800 800" ] || e2e_fail "settings window size $(e2e_geometry "$WIN")"
shot 01-general
click '[data-testid=tab-translation]'
tab_selected '[data-testid=tab-translation]'
shot 02-translation

# --- a custom OpenAI-style profile through the create dialog ----------------------------------------------
click '[data-testid=add-provider]'
type_into '#new-provider-name' "e2e-fake"
type_into '#new-provider-model' "fake-model-a"
type_into '#new-provider-url' "http://127.0.0.1:$FAKE_PORT/v1"
shot 03-create-dialog
click '[data-testid=create-provider-submit]'
wait_calls create_provider_profile 1 "the create dialog did not create"
wait_calls list_provider_profiles 2 "the list was not read after the create"
tab_selected '[data-provider-tab=e2e-fake]'
shot 04-created

# --- key, test, models, enable ------------------------------------------------------------------------------
type_into '#e2e-fake-apikey' "$KEY"
click '[data-testid=test-provider]'  # saves the typed key first, then asks the provider with it
wait_calls test_provider_profile 1 "the test did not run"
wait_fake "AUTH ok /v1/chat/completions" 1 "the test did not reach the provider with the key (stored: $(secret-tool lookup service "$SERVICE" account translation-provider:e2e-fake), typed: $KEY)"
[ "$(calls update_provider_profile)" -ge 1 ] || e2e_fail "the typed key was not saved before the test"
grep -qF "AUTH denied" "$FAKE_OUT" && e2e_fail "a request went out without the key"
[ "$(secret-tool lookup service "$SERVICE" account translation-provider:e2e-fake)" = "$KEY" ] ||
  e2e_fail "the key is not in the keyring"
in_page "the test's result" "!!$(el '[data-testid=test-result]')"
shot 05-tested
click '[data-testid=fetch-models]'
wait_fake "AUTH ok /v1/models" 1 "the model list was not fetched with the key"
wait_calls list_provider_models 1 "the page did not ask for the models"
in_page "the fetched models offered" "!!$(el '#e2e-fake-model-options option[value=fake-model-b]')"
shot 06-fetched
# Pick the second fetched model from the field's suggestion list.
click '#e2e-fake-model'
in_page "the focus in the model field" "document.activeElement === $(el '#e2e-fake-model')"
xdotool key ctrl+a BackSpace
in_page "the model field emptied" "$(el '#e2e-fake-model').value === ''"
xdotool type --delay 5 -- "fake-model-"
in_page "the start of a model name typed" "$(el '#e2e-fake-model').value === 'fake-model-'"
xdotool key Down Down Return
in_page "the second model picked" "$(el '#e2e-fake-model').value === 'fake-model-b'"
click '[data-testid=provider-enabled]'
wait_calls update_provider_profile 3 "enabling did not save"
DB=$(E2E_DB)
deadline=$((SECONDS + 20))
until [ "$(sqlite3 "$DB" "SELECT enabled || '|' || model FROM provider_configs WHERE provider_name = 'e2e-fake'")" = "1|fake-model-b" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the profile is not stored enabled with the picked model"
  sleep 0.1
done
[ "$(sqlite3 "$DB" "SELECT COUNT(*) FROM provider_configs WHERE enabled = 1")" = 1 ] || e2e_fail "another profile stayed on"
shot 07-enabled

# --- a translation with the new profile, as a user makes one -----------------------------------------------
# The settings page stored what the program reads: the real program, started on the same data folder and
# keyring, translates a double copy from another application with the key and the picked model.
E2E_REQUEST=$((E2E_REQUEST + 1))
echo "$E2E_REQUEST tray quit" >"$TERVIA_DRIVER_CONTROL"
wait_gone() {
  local deadline=$((SECONDS + 20))
  while kill -0 "$E2E_PID" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$1"
    sleep 0.05
  done
}
wait_gone "the program did not quit from the tray"
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
# The page has mounted (and so listens for "main-show") once it has sized main to its content.
page_sized() { [ "$(e2e_geometry "$MAIN" | awk '{print $4}')" != 400 ]; }
e2e_wait_until "the page to size main" 30 page_sized
setsid xev -geometry 300x200+1450+650 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"
TEXT="hello from the settings test"
printf '%s' "$TEXT" | xclip -selection clipboard
xdotool windowfocus --sync "$XEV"
xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
main_mapped() { xwininfo -id "$MAIN" 2>/dev/null | grep -q "IsViewable"; }
e2e_wait_until "main to show" 30 main_mapped
wait_fake "AUTH ok /v1/chat/completions" 2 "the translation did not reach the provider with the key"
wait_fake "MODEL fake-model-b" 1 "the translation did not use the picked model"
translated() {
  [ "$(sqlite3 "$DB" "SELECT COUNT(*) FROM translation_history WHERE provider = 'e2e-fake' AND model = 'fake-model-b' AND source_text = '$TEXT' AND translated_text = '[zh-CN] $TEXT'")" = 1 ]
}
e2e_wait_until "the translation to finish into the history" 30 translated
# The streamed result in main, once its last paint is in.
previous="" deadline=$((SECONDS + 20))
while :; do
  e2e_screenshot "$MAIN" "$SHOTS/settings-e2e-07b-translated.png"
  current=$(convert "$SHOTS/settings-e2e-07b-translated.png" rgba:- | md5sum)
  [ "$current" = "$previous" ] && break
  [ $SECONDS -lt $deadline ] || e2e_fail "main kept changing"
  previous=$current
  sleep 0.4
done
kill -TERM -- "-$E2E_PID" 2>/dev/null
wait_gone "the program did not stop"
# Back to the settings window, in the driver again for the checks below.
e2e_start_program "$DRIVER"
E2E_REQUEST=0
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "the driver did not start again"
open_settings

# --- the key is in the keyring only ----------------------------------------------------------------------------
request call settings list_provider_profiles '{}'
case "$REPLY_TEXT" in *"$KEY"*) e2e_fail "a page was sent the key" ;; esac
case "$REPLY_TEXT" in *'"id":"e2e-fake"'*'"api_key_configured":true'*) ;; *) e2e_fail "the list does not show the stored key" ;; esac
[ "$(sqlite3 "$DB" "SELECT api_key FROM provider_configs WHERE provider_name = 'e2e-fake'")" = "" ] ||
  e2e_fail "the key column is not empty"
# Files of the data folder (database, its journal, the web view's storage, logs) and the program's output;
# the keyring's own files are encrypted and left out.
LEAKS=$(grep -rlaF -- "$KEY" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$E2E_DIR"/run*.out "$E2E_DIR"/run*.err 2>/dev/null | grep -v "/keyrings/")
[ -z "$LEAKS" ] || e2e_fail "the key was written to: $LEAKS"
[ "$(secret-tool lookup service "$SERVICE" account translation-provider:e2e-fake)" = "$KEY" ] ||
  e2e_fail "the key is not in the keyring"

# --- a preference saved here reaches another window --------------------------------------------------------
request tray history
HISTORY=$(e2e_wait_window "历史" 30) || e2e_fail "the history window did not show"
xdotool windowmove --sync "$HISTORY" 840 0  # beside the settings window, not over it
SETTINGS_WIN=$WIN
WIN=$HISTORY
wait_brightness 20 20 -le 80 "the history window did not start dark"
WIN=$SETTINGS_WIN
xdotool windowactivate --sync "$WIN" 2>/dev/null || true
click '[data-testid=tab-general]'
click '[data-testid=settings-theme-light]'  # clickable once the general tab shows it
wait_calls save_app_preferences 1 "the theme was not saved"
wait_brightness 20 20 -ge 200 "the settings window did not turn light"
WIN=$HISTORY
wait_brightness 20 20 -ge 200 "the history window did not follow the saved theme"
WIN=$SETTINGS_WIN
shot 08-light
[ "$(sqlite3 "$DB" "SELECT value FROM settings WHERE key = 'theme'")" = light ] || e2e_fail "the theme is not stored"

# --- the selected tab survives a restart -----------------------------------------------------------------------
click '[data-testid=tab-speech]'
# The web view keeps local storage in its own database; the choice must be there before the program ends.
STORE="$XDG_DATA_HOME/com.pelnor.tervia-translator/webview/localstorage/tervia_localhost_0.localstorage"
SPEECH_HEX=$(printf '"speech"' | iconv -t UTF-16LE | xxd -p | tr a-f A-F)
deadline=$((SECONDS + 20))
until [ "$(sqlite3 "$STORE" "SELECT hex(value) FROM ItemTable WHERE key = 'settings-active-tab-v1'" 2>/dev/null)" = "$SPEECH_HEX" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the selected tab was not stored"
  sleep 0.1
done
E2E_REQUEST=$((E2E_REQUEST + 1))
echo "$E2E_REQUEST tray quit" >"$TERVIA_DRIVER_CONTROL"
deadline=$((SECONDS + 20))
while kill -0 "$E2E_PID" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the program did not quit from the tray"
  sleep 0.05
done

e2e_start_program "$DRIVER"
E2E_REQUEST=0
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "the second start did not finish"
open_settings
# Light theme now: the active tab is drawn on the page background, the others on the muted bar.
tab_selected '[data-testid=tab-speech]'
e2e_page_eval settings "$(el '[data-testid=tab-general]').getAttribute('aria-selected')"
[ "$REPLY_TEXT" = 'ok "false"' ] || e2e_fail "the general tab is selected too after a restart ($REPLY_TEXT)"
drawn_selected() {
  element_brightness '[data-testid=tab-speech]'
  SPEECH_TAB=$BRIGHTNESS
  element_brightness '[data-testid=tab-general]'
  GENERAL_TAB=$BRIGHTNESS
  [ "$SPEECH_TAB" -ge 250 ] && [ "$GENERAL_TAB" -lt 250 ]
}
e2e_wait_until "the speech tab drawn as the selected one" 20 drawn_selected
shot 09-restarted

# --- deleting the profile asks first, in a GTK dialog modal to the settings window ---------------------
# The dialog carries the settings window's title and the interface language's texts (Chinese here).
confirm_dialog() { xdotool search --onlyvisible --name '^Settings$' 2>/dev/null | grep -vx "$WIN" | head -n1; }
dialog_gone() { [ -z "$(confirm_dialog)" ]; }
# The confirmation is GTK's own dialog, not a page: its buttons are clicked at their place in it.
dialog_click() { xdotool mousemove --window "$DIALOG" "$1" "$2" click 1; }
dialog_shown() { DIALOG=$(confirm_dialog) && [ -n "$DIALOG" ]; }
ask_delete() {  # WHAT: sets DIALOG
  click '[data-testid=tab-translation]'
  click '[data-provider-tab=e2e-fake]'
  tab_selected '[data-provider-tab=e2e-fake]'
  click '[data-testid=delete-provider]'
  e2e_wait_until "$1" 20 dialog_shown
}
ask_delete "no confirmation for the delete"
[ "$(xprop -id "$DIALOG" WM_TRANSIENT_FOR | awk '{print $NF}')" = "$(printf '0x%x' "$WIN")" ] ||
  e2e_fail "the confirmation is not the settings window's: $(xprop -id "$DIALOG" WM_TRANSIENT_FOR)"
xprop -id "$DIALOG" _NET_WM_STATE | grep -q _NET_WM_STATE_MODAL || e2e_fail "the confirmation is not modal"
e2e_settled_screenshot "$DIALOG" "$SHOTS/settings-e2e-11-confirm.png"
# Its two buttons share its bottom row: Cancel on the left, OK on the right.
read -r _ _ DW DH < <(e2e_geometry "$DIALOG")
dialog_click $((DW / 4)) $((DH - 16))  # 取消
e2e_wait_until "the confirmation to close" 20 dialog_gone
ask_delete "no confirmation for the second delete"
dialog_click $((DW * 3 / 4)) $((DH - 16))  # 确定
wait_calls delete_provider_profile 1 "the confirmed delete did not reach the program"
[ "$(calls delete_provider_profile)" = 1 ] || e2e_fail "the declined delete was sent"
deadline=$((SECONDS + 20))
until [ "$(sqlite3 "$DB" "SELECT COUNT(*) FROM provider_configs WHERE provider_name = 'e2e-fake'")" = 0 ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the profile was not deleted"
  sleep 0.1
done
[ -z "$(secret-tool lookup service "$SERVICE" account translation-provider:e2e-fake)" ] || e2e_fail "the key outlived its profile"
in_page "the profile gone from the page" "!$(el '[data-provider-tab=e2e-fake]')"
shot 12-deleted
echo "settings window end-to-end: ok"
