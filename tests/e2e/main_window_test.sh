#!/usr/bin/env bash
# The main translator window of the real program, against the fake provider on 127.0.0.1: a double Ctrl+C
# brings it up with the copied text in the box and the streamed translation in the card; a second double
# copy during a stream replaces it; choosing a target re-translates; Copy puts the result on the X
# clipboard; the result's speech button asks the provider for speech; Enter in the box translates without
# adding a new line; a double Ctrl+C inside main with nothing selected leaves the clipboard as it was; Escape
# hides; the header moves the window; the window's height follows the content up to its cap. Then the same
# window in the light theme and English, for the screenshots. The screen is a small laptop's (1366×768),
# where main reaches its height cap. The program runs under the desktop driver (the same program with a
# control pipe, through which the script reads the page): clicks go to the page's elements by selector, and
# each waits until the page shows what it acts on.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
SHOTS=$(e2e_shot_dir "$BUILD")

# The page's controls.
HEADER='[data-testid=main-header]'
LABEL='div:has(> [data-testid=source-speech]) > span'  # the box's "原文" label: no field, no drag region
TARGET='[data-testid=target-select]'
BOX='[data-testid=source-text]'
COPY='[data-testid=copy-button]'
SPEAK='[data-testid=result-speech]'

E2E_SCREEN=${E2E_SCREEN:-1366x768x24}
e2e_start_session
e2e_start_fake_provider "$BUILD"
DB=$(E2E_DB)
e2e_driver_control

start_program() {
  e2e_start_program "$DRIVER"
  e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
  MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
  # The page reports its height once it has mounted (and so listens for "main-show").
  e2e_wait_until "the page to size main" 30 page_sized
}
stop_program() {
  kill -TERM -- "-$E2E_PID" 2>/dev/null
  local deadline=$((SECONDS + 20))
  while kill -0 "$E2E_PID" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || e2e_fail "the program did not stop"
    sleep 0.05
  done
}
height() { e2e_geometry "$MAIN" | awk '{print $4}'; }
page_sized() { [ "$(height)" != 400 ]; }
mapped() { xwininfo -id "$MAIN" 2>/dev/null | grep -q "IsViewable"; }
hidden() { ! mapped; }
requests() { grep -c "^REQUEST POST .*/chat/completions" "$FAKE_OUT"; }
requests_reach() { [ "$(requests)" -ge "$1" ]; }
taller_than() { [ "$(height)" -gt "$1" ]; }
# TEXT [N]: at least N rows (default 1) hold TEXT as their translation.
history_has() { [ "$(sqlite3 "$DB" "SELECT count(*) FROM translation_history WHERE translated_text = '$1'")" -ge "${2:-1}" ]; }
clipboard_is() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
# The clipboard's text exactly, trailing new lines included.
clipboard_exactly() { local v; v=$(xclip -o -selection clipboard 2>/dev/null; echo x); [ "${v%x}" = "$1" ]; }
click() { e2e_click main "$1"; }  # SELECTOR
in_page() { e2e_wait_page main "$1" "$2"; }  # WHAT EXPRESSION
el() { printf 'document.querySelector(%s)' "'$1'"; }  # SELECTOR: the element, in a page expression
# The result card shows TEXT (what Copy and speech act on).
shows_result() { in_page "the result $1" "($(el '[data-testid=result-text]')?.textContent ?? '').includes('$1')"; }
# Clicks into the box and waits until it holds the focus, so the keys that follow reach it.
focus_box() { click "$BOX"; in_page "the focus in the box" "document.activeElement === $(el "$BOX")"; }
double_copy() {  # TEXT: copied in the other application, then Ctrl+C twice there
  printf '%s' "$1" | xclip -selection clipboard
  xdotool windowfocus --sync "$XEV"
  xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
}
shot() { e2e_screenshot "$MAIN" "$SHOTS/main_window_$1.png"; }
# A screenshot once the page has stopped changing (the stream's last paint is in).
settled_shot() { e2e_settled_screenshot "$MAIN" "$SHOTS/main_window_$1.png"; }

# --- a first start makes the database; the profile is seeded while the program is stopped ------------
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
stop_program
e2e_seed_fake_profile
# The speech profile: the fake provider answers speech with a short silent WAV.
sqlite3 "$DB" "UPDATE speech_provider_configs SET enabled = 0;
INSERT INTO speech_provider_configs (provider_name, enabled, model, base_url, voice, audio_format)
VALUES ('fake-tts', 1, 'fake-tts', 'http://127.0.0.1:$FAKE_PORT/v1', 'alloy', 'wav');" ||
  e2e_fail "cannot seed the speech profile"
start_program

# Another application to copy from.
setsid xev -geometry 300x200+900+550 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"

# --- double copy: the text in the box, the translation streamed into the card ------------------------
FIRST="Hello world from the clipboard"
double_copy "$FIRST"
e2e_wait_until "the first request" 20 requests_reach 1
e2e_wait_until "main to show" 20 mapped
shot streaming
e2e_wait_until "the first translation" 30 history_has "[zh-CN] $FIRST"
settled_shot first
SHORT=$(height)

# Copy puts the shown result on the X clipboard; the box holds the copied text.
printf 'something else' | xclip -selection clipboard
shows_result "[zh-CN] $FIRST"
click "$COPY"
e2e_wait_until "Copy to fill the clipboard" 10 clipboard_is "[zh-CN] $FIRST"
speech_requests() { [ "$(grep -c "^REQUEST POST .* speech$" "$FAKE_OUT")" -ge "$1" ]; }
click "$SPEAK"
e2e_wait_until "the speech request" 20 speech_requests 1
settled_shot speech
kill -0 "$E2E_PID" || e2e_fail "the program ended while playing speech"
focus_box
xdotool key ctrl+a key ctrl+c
e2e_wait_until "the box's text on the clipboard" 10 clipboard_is "$FIRST"

# --- a second double copy during a stream replaces it ------------------------------------------------
LONG="One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen"
SECOND="A second text replaces the first one"
before=$(requests)
double_copy "$LONG"
e2e_wait_until "the long request" 20 requests_reach $((before + 1))
double_copy "$SECOND"
e2e_wait_until "the replacing request" 20 requests_reach $((before + 2))
e2e_wait_until "the replacing translation" 30 history_has "[zh-CN] $SECOND"
e2e_wait_until "main to show" 20 mapped
history_has "[zh-CN] $LONG" && e2e_fail "the replaced stream was completed"
printf 'something else' | xclip -selection clipboard
shows_result "[zh-CN] $SECOND"
click "$COPY"
e2e_wait_until "Copy of the replacing translation" 10 clipboard_is "[zh-CN] $SECOND"

# --- choosing a target re-translates the box's text --------------------------------------------------
before=$(requests)
click "$TARGET"
click '[data-value=ja]'  # 日语, once the opened list shows it
e2e_wait_until "the re-translation" 20 requests_reach $((before + 1))
tail -n1 "$FAKE_OUT" | grep -q " ja$" || e2e_fail "the re-translation asked for: $(tail -n1 "$FAKE_OUT")"
e2e_wait_until "the Japanese translation" 30 history_has "[ja] $SECOND"
settled_shot retranslated

# --- Enter in the box translates and adds no new line ------------------------------------------------
TYPED="Typed into the box"
before=$(requests)
focus_box
xdotool key ctrl+a BackSpace
in_page "the box emptied" "$(el "$BOX").value === ''"
xdotool type --delay 20 "$TYPED"
in_page "the typed text in the box" "$(el "$BOX").value === '$TYPED'"
xdotool key Return Return Return Return
e2e_wait_until "the typed text's request" 20 requests_reach $((before + 1))
e2e_wait_until "the typed text's translation" 30 history_has "[zh-CN] $TYPED"
xdotool key ctrl+a ctrl+c
e2e_wait_until "the box to hold the typed text and no new line" 10 clipboard_exactly "$TYPED"

# --- a double copy in main itself with nothing selected keeps the clipboard ------------------------------
KEPT="Kept on the clipboard"
printf '%s' "$KEPT" | xclip -selection clipboard
click "$LABEL"
in_page "the focus out of the box" "document.activeElement !== $(el "$BOX")"
xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
e2e_wait_until "the kept text's translation" 30 history_has "[zh-CN] $KEPT"
clipboard_is "$KEPT" || e2e_fail "the copy keys in main changed the clipboard to: $(xclip -o -selection clipboard 2>&1)"

# --- the window's height follows the content, up to its cap ------------------------------------------
# A long text: main reaches 80 % of the screen, and the page fits the box and the result into it.
MANY=$(for i in $(seq 1 24); do printf 'Line %s of the text\\n' "$i"; done)
double_copy "$(printf "$MANY")"
e2e_wait_until "main to show" 20 mapped
e2e_wait_until "main to grow" 20 taller_than $((SHORT + 100))
read -r _ sh < <(e2e_screen_size)
e2e_wait_until "main to reach its cap" 20 taller_than $((sh * 8 / 10 - 2))
e2e_wait_until "the long translation" 60 history_has "[zh-CN] $(printf "$MANY")"
settled_shot tall
[ "$(height)" -le $((sh * 8 / 10)) ] || e2e_fail "main is taller than 80 % of the screen: $(height)"

# --- Escape hides ------------------------------------------------------------------------------------
xdotool windowfocus --sync "$MAIN" 2>/dev/null || true
click "$HEADER"
xdotool key Escape
e2e_wait_until "Escape to hide main" 10 hidden

# --- the header moves the window ---------------------------------------------------------------------
double_copy "$FIRST"
e2e_wait_until "main to show" 20 mapped
e2e_wait_until "the translation before the drag" 30 history_has "[zh-CN] $FIRST" 2
read -r x0 y0 _ _ < <(e2e_geometry "$MAIN")
moved() { read -r x y _ _ < <(e2e_geometry "$MAIN"); [ "$x" -ge $((x0 + 100)) ] && [ "$y" -ge $((y0 + 70)) ]; }
# The pointer walks on with the button held, as a hand would, until the window has followed it. It is pressed
# on the header's middle, between the title and the buttons.
e2e_request box main "$HEADER"
case "$REPLY_TEXT" in ok*) ;; *) e2e_fail "the header cannot be pressed ($REPLY_TEXT)" ;; esac
hx=$(printf '%s' "$REPLY_TEXT" | grep -o '"x":[0-9]*' | cut -d: -f2)
hy=$(printf '%s' "$REPLY_TEXT" | grep -o '"y":[0-9]*' | cut -d: -f2)
xdotool mousemove --sync "$hx" "$hy" mousedown 1
for _ in $(seq 1 60); do
  moved && break
  xdotool mousemove_relative --sync 3 2
  sleep 0.05
done
xdotool mouseup 1
e2e_wait_until "the drag to move main (from $x0,$y0)" 10 moved

# --- light theme and English -------------------------------------------------------------------------
stop_program
sqlite3 "$DB" "INSERT OR REPLACE INTO settings (key, value) VALUES ('theme', 'light'), ('locale', 'en');" ||
  e2e_fail "cannot store the preferences"
start_program
double_copy "$FIRST"
e2e_wait_until "main to show" 20 mapped
e2e_wait_until "the translation in English" 30 history_has "[zh-CN] $FIRST" 3
settled_shot light_en
echo "PASS"
