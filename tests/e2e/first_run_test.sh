#!/usr/bin/env bash
# A brand-new user of the real program (fresh data folder, no service configured): a double Ctrl+C brings up
# main, which says no translation service is set up; its "go to settings" button opens the settings window,
# where the user adds a custom OpenAI-style profile pointing at the fake provider on 127.0.0.1, types its
# key, tests it and turns it on; back in the other application, a double Ctrl+C translates and the streamed
# translation shows in main. Every step waits on what the screen, the provider or the stored data show;
# screenshots are kept for review.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
SHOTS=$(e2e_shot_dir "$BUILD")
KEY="sk-first-$RANDOM$RANDOM-secret"
SERVICE=com.pelnor.tervia-translator

# Room for main, the settings window (800x800) and the application copied from.
E2E_SCREEN=1800x900x24
e2e_start_session

# The provider answers only requests that carry this key.
e2e_start_fake_provider "$BUILD" 40 --key "$KEY"
DB="$XDG_DATA_HOME/com.pelnor.tervia-translator/tervia_translator.db"

mapped() { xwininfo -id "$MAIN" 2>/dev/null | grep -q "IsViewable"; }
hidden() { ! mapped; }
fake_has() { [ "$(grep -cF -- "$1" "$FAKE_OUT")" -ge "$2" ]; }
sql_is() { [ "$(sqlite3 "$DB" "$1" 2>/dev/null)" = "$2" ]; }
history_has() { sql_is "SELECT count(*) FROM translation_history WHERE translated_text = '$1'" 1; }
double_copy() {  # TEXT: copied in the other application, then Ctrl+C twice there
  printf '%s' "$1" | xclip -selection clipboard
  xdotool windowfocus --sync "$XEV"
  xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
}
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
type_text() { xdotool type --delay 5 -- "$1"; }
# The brightness (0-255) of one point of a window.
brightness() {  # WINDOW X Y
  local file="$E2E_DIR/probe.png"
  e2e_screenshot "$1" "$file"
  convert "$file" -format "%[fx:int(255*p{$2,$3}.intensity)]" info:
}
bright() { [ "$(brightness "$1" "$2" "$3")" "$4" "$5" ]; }  # WINDOW X Y -le|-ge VALUE
settled_shot() { e2e_settled_screenshot "$1" "$SHOTS/first_run_$2.png"; }  # WINDOW NAME

# --- the first start: main says no service is set up --------------------------------------------------
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
sql_is "SELECT count(*) FROM provider_configs WHERE enabled = 1 AND api_key != ''" 0 ||
  e2e_fail "a fresh data folder has a configured profile"

# Another application to copy from.
setsid xev -geometry 300x200+1450+650 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"

# The page has mounted (and so listens for "main-show") once it has sized main to its content.
page_sized() { [ "$(e2e_geometry "$MAIN" | awk '{print $4}')" != 400 ]; }
e2e_wait_until "the page to size main" 30 page_sized

# --- a double copy: main shows the copied text and asks for a service ------------------------------------
# The box's left edge stays clear of the dialog: it changes when the copied text replaces the placeholder.
box_edge() { e2e_screenshot "$MAIN" "$E2E_DIR/box.png" && convert "$E2E_DIR/box.png" -crop 50x24+20+138 rgba:- | md5sum; }
# The dialog opened on mount may still be fading its overlay in: the baseline is taken once it holds still.
empty_box="" previous_box=x deadline=$((SECONDS + 20))
until [ "$empty_box" = "$previous_box" ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "main kept changing before the double copy"
  previous_box=$empty_box
  sleep 0.2
  empty_box=$(box_edge)
done
box_filled() { [ "$(box_edge)" != "$empty_box" ]; }
FIRST="Good morning from a new user"
double_copy "$FIRST"
e2e_wait_until "main to show" 20 mapped
e2e_wait_until "the copied text in the box" 20 box_filled
settled_shot "$MAIN" 01-provider-dialog
# The dialog sits in the middle of main, its "go to settings" button (in the accent colour) at the right of
# its footer.
GO=(467 $(( $(e2e_geometry "$MAIN" | awk '{print $4}') / 2 + 30 )))
bright "$MAIN" "${GO[@]}" -ge 100 || e2e_fail "no provider dialog"
fake_has "REQUEST" 1 && e2e_fail "a request went out without a configured service"
click "$MAIN" "${GO[@]}"  # go to settings

# --- the settings window: a custom OpenAI-style profile --------------------------------------------------
SETTINGS=$(e2e_wait_window "Settings" 30) || e2e_fail "the settings window did not show"
e2e_wait_until "main to hide" 10 hidden
xdotool windowactivate --sync "$SETTINGS" 2>/dev/null || xdotool windowfocus --sync "$SETTINGS"
# A click before the page has mounted is lost: the tab is clicked until it shows selected (filled with
# the page colour).
tab_selected() { click "$SETTINGS" 400 134; bright "$SETTINGS" 300 122 -le 30; }
e2e_wait_until "the translation tab" 30 tab_selected
settled_shot "$SETTINGS" 02-translation-tab
click "$SETTINGS" 358 315  # add a service
e2e_wait_until "the create dialog" 20 bright "$SETTINGS" 20 20 -le 12  # its overlay darkens the page
type_text "my-fake"
xdotool key Tab
type_text "fake-model-a"
xdotool key Tab
type_text "http://127.0.0.1:$FAKE_PORT/v1"
settled_shot "$SETTINGS" 03-create-dialog
xdotool key Return
e2e_wait_until "the profile to be stored" 20 sql_is "SELECT count(*) FROM provider_configs WHERE provider_name = 'my-fake'" 1
e2e_wait_until "the new profile's tab" 20 bright "$SETTINGS" 312 304 -ge 100  # filled with the accent colour

# The key, then the test button (from the key field Tab passes the model, the fetch button, the address
# and the save button): the test saves the typed key first and asks the provider with it.
click "$SETTINGS" 399 452
type_text "$KEY"
xdotool key Tab Tab Tab Tab Tab Return
e2e_wait_until "the test to reach the provider with the key" 20 fake_has "AUTH ok /v1/chat/completions" 1
fake_has "AUTH denied" 1 && e2e_fail "a request went out without the key"
key_stored() { [ "$(secret-tool lookup service "$SERVICE" account translation-provider:my-fake)" = "$KEY" ]; }
e2e_wait_until "the key in the keyring" 20 key_stored
click "$SETTINGS" 716 371  # the profile's switch
e2e_wait_until "the profile to be on" 20 sql_is "SELECT provider_name FROM provider_configs WHERE enabled = 1" my-fake
settled_shot "$SETTINGS" 04-enabled

# --- back in the other application: a double copy translates ---------------------------------------------
SECOND="The service is set up now"
double_copy "$SECOND"
e2e_wait_until "main to show" 20 mapped
e2e_wait_until "the translation request" 20 fake_has "AUTH ok /v1/chat/completions" 2
e2e_wait_until "the translation in the history" 30 history_has "[zh-CN] $SECOND"
grep -F "MODEL" "$FAKE_OUT" | tail -n1 | grep -qF "fake-model-a" || e2e_fail "the translation used: $(grep -F MODEL "$FAKE_OUT" | tail -n1)"
sql_is "SELECT provider || '|' || model FROM translation_history WHERE source_text = '$SECOND'" "my-fake|fake-model-a" ||
  e2e_fail "the history holds another service"
settled_shot "$MAIN" 05-translated
echo "PASS"
