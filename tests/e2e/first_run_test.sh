#!/usr/bin/env bash
# A brand-new user of the real program (fresh data folder, no service configured): a double Ctrl+C brings up
# main, which says no translation service is set up; its "go to settings" button opens the settings window,
# where the user adds a custom OpenAI-style profile pointing at the fake provider on 127.0.0.1, types its
# key, tests it and turns it on; back in the other application, a double Ctrl+C translates and the streamed
# translation shows in main. The program runs under the desktop driver (the same program with a control pipe,
# through which the script reads the pages): clicks go to the pages' elements by their selectors, and every
# step waits on what the pages, the provider or the stored data show; screenshots are kept for review.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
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
  # xclip's background child takes the selection after the pipe returns: copy once it holds the text.
  local deadline=$((SECONDS + 20))
  until [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "the clipboard never held: $1"
    sleep 0.05
  done
  xdotool windowfocus --sync "$XEV"
  xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
}
# The page expression for the element a selector names.
el() { printf 'document.querySelector(%s)' "'$1'"; }
selected() { e2e_wait_page settings "$1 selected" "$(el "$1")?.getAttribute('aria-selected') === 'true'"; }
settled_shot() { e2e_settled_screenshot "$1" "$SHOTS/first_run_$2.png"; }  # WINDOW NAME

# --- the first start: main says no service is set up --------------------------------------------------
e2e_driver_control
e2e_start_program "$DRIVER"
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
FIRST="Good morning from a new user"
double_copy "$FIRST"
e2e_wait_until "main to show" 20 mapped
e2e_wait_page main "the copied text in the box" "$(el '[data-testid=source-text]').value === '$FIRST'"
e2e_wait_page main "the provider dialog" "!!$(el '[data-testid=provider-dialog]')"
settled_shot "$MAIN" 01-provider-dialog
fake_has "REQUEST" 1 && e2e_fail "a request went out without a configured service"
e2e_click main '[data-testid=dialog-settings]' "the provider dialog's \"go to settings\""

# --- the settings window: a custom OpenAI-style profile --------------------------------------------------
SETTINGS=$(e2e_wait_window "Settings" 30) || e2e_fail "the settings window did not show"
e2e_wait_until "main to hide" 10 hidden
xdotool windowactivate --sync "$SETTINGS" 2>/dev/null || xdotool windowfocus --sync "$SETTINGS"
e2e_click settings '[data-testid=tab-translation]'
selected '[data-testid=tab-translation]'
settled_shot "$SETTINGS" 02-translation-tab
e2e_click settings '[data-testid=add-provider]' "add a service"
e2e_type_into settings '#new-provider-name' "my-fake"
e2e_type_into settings '#new-provider-model' "fake-model-a"
e2e_type_into settings '#new-provider-url' "http://127.0.0.1:$FAKE_PORT/v1"
settled_shot "$SETTINGS" 03-create-dialog
e2e_click settings '[data-testid=create-provider-submit]'
e2e_wait_until "the profile to be stored" 20 sql_is "SELECT count(*) FROM provider_configs WHERE provider_name = 'my-fake'" 1
selected '[data-provider-tab=my-fake]'

# The key, then the test: it saves the typed key first and asks the provider with it.
e2e_type_into settings '#my-fake-apikey' "$KEY"
e2e_click settings '[data-testid=test-provider]'
e2e_wait_until "the test to reach the provider with the key" 20 fake_has "AUTH ok /v1/chat/completions" 1
fake_has "AUTH denied" 1 && e2e_fail "a request went out without the key"
key_stored() { [ "$(secret-tool lookup service "$SERVICE" account translation-provider:my-fake)" = "$KEY" ]; }
e2e_wait_until "the key in the keyring" 20 key_stored
e2e_click settings '[data-testid=provider-enabled]' "the profile's switch"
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
