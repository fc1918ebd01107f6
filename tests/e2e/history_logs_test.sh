#!/usr/bin/env bash
# The history and logs windows in the real program (with a control pipe standing in for the tray and for
# the translator page): two translations against the fake provider are listed; a click opens an entry and
# its delete button deletes it; the storage tab's delete-all empties the history; the statistics are read
# again after each; the logs window takes new lines as they come. Each window's height follows its content
# (a fixed margin below the last card) instead of growing to its cap. Screenshots in both themes and both
# languages go to <build>/e2e-screenshots.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
SHOTS=$(e2e_shot_dir "$BUILD")
e2e_skip_without_pages "$BUILD"

e2e_start_session
e2e_start_fake_provider "$BUILD" 20
e2e_driver_control

expect_ok() {
  e2e_request "$@"
  [[ "$REPLY_TEXT" == ok* ]] || e2e_fail "$*: replied $REPLY_TEXT"
}
wait_calls_above() {  # LABEL COMMAND COUNT WHAT
  local deadline=$((SECONDS + 20))
  while [ "$(e2e_page_calls "$1" "$2")" -le "$3" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$4: no $2 from the $1 page"
    sleep 0.05
  done
}
rows() { sqlite3 "$(E2E_DB)" "SELECT count(*) FROM translation_history"; }
wait_rows() {  # N WHAT
  local deadline=$((SECONDS + 20))
  until [ "$(rows)" = "$1" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "$2: $(rows) history rows, expected $1"
    sleep 0.1
  done
}
height_of() { e2e_geometry "$1" | awk '{print $4}'; }
# Waits until the window's height has stayed the same for a second; prints it.
settled_height() {
  local win=$1 last=-1 same=0 now deadline=$((SECONDS + 30))
  while [ $same -lt 10 ]; do
    now=$(height_of "$win")
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
    [ $SECONDS -lt $deadline ] || e2e_fail "the window's height does not settle ($now)"
    sleep 0.1
  done
  echo "$last"
}
# Free rows between the lowest painted row and the window's bottom edge (the background is taken from the
# top-left corner). The page asks for its content's height plus 24 and its view has 16 of padding below.
bottom_gap() {
  local shot=$1 h trim
  h=$(identify -format '%h' "$shot")
  trim=$(convert "$shot" -fuzz 4% -trim -format '%h %Y' info: | tr -d '+')
  read -r th ty <<<"$trim"
  echo $((h - ty - th))
}
expect_fitted() {  # WINDOW NAME: the height settles and the content ends just above the bottom edge
  local win=$1 name=$2 h gap shot="$E2E_DIR/fit.png" deadline=$((SECONDS + 20))
  # A resize that is still on its way (a busy machine) shows as a wrong gap for a moment: look again.
  while :; do
    h=$(settled_height "$win")
    e2e_screenshot "$win" "$shot"
    gap=$(bottom_gap "$shot")
    [ "$gap" -ge 34 ] && [ "$gap" -le 46 ] && [ "$(height_of "$win")" = "$h" ] && break
    if [ $SECONDS -ge $deadline ]; then
      cp "$shot" "$SHOTS/history_logs_failed_fit.png"
      e2e_fail "$name: $gap px below the content in a window $h high"
    fi
    sleep 0.3
  done
  echo "$h"
}
click() { e2e_click history "$1"; }  # SELECTOR
selected() { e2e_wait_page history "$1 selected" "document.querySelector('$1')?.getAttribute('aria-selected') === 'true'"; }
set_look() {  # THEME LOCALE LABEL: saves preferences as the settings page would; every window follows
  e2e_save_preferences "$2" "$1"
  e2e_wait_look "$3" "$2" "$1"
}
# Shows the history window from the tray and waits until its page has read the list again.
show_history() {  # FAILURE WHAT
  local pages
  pages=$(e2e_page_calls history get_history_page)
  expect_ok tray history
  HISTORY=$(e2e_wait_window "历史" 20) || e2e_fail "$1"
  wait_calls_above history get_history_page "$pages" "$2"
}
# Screenshots for review only, nothing is read from them: a short pause lets the last paint in (a settled
# shot cannot be waited for, as the logs window keeps taking new lines).
shoot() { sleep 0.4; e2e_screenshot "$1" "$SHOTS/history_logs_$2.png"; }

# --- first start makes the database; the profile then points at the fake provider --------------------
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "first start-up did not finish"
e2e_request tray quit
wait "$E2E_PID" 2>/dev/null
e2e_seed_fake_profile
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
e2e_wait_for_line "$E2E_OUT" "[driver] call history get_startup_status" 30 || e2e_fail "the history page did not load"

# --- two translations, as the translator page starts them --------------------------------------------
translate() {  # TEXT
  local before
  before=$(grep -c "翻译会话结束" "$E2E_OUT")
  expect_ok call main start_translation \
    "{\"request\":{\"text\":\"$1\",\"language\":{\"mode\":\"specified\",\"source_lang\":\"en\",\"target_lang\":\"zh-CN\"}}}"
  local deadline=$((SECONDS + 30))
  while [ "$(grep -c "翻译会话结束" "$E2E_OUT")" -le "$before" ]; do
    [ $SECONDS -lt $deadline ] || e2e_fail "the translation of '$1' did not finish"
    sleep 0.05
  done
}
translate "The first sentence for the history window."
translate "A second sentence, <img src=x onerror=alert(1)> as text."
wait_rows 2 "after two translations"

# --- the history window shows them -------------------------------------------------------------------
show_history "the history item did not show the history window" "showing the window"
H2=$(expect_fitted "$HISTORY" "history with two entries")
[ "$H2" -lt 400 ] || e2e_fail "history with two entries is $H2 high"
shoot "$HISTORY" history_two_dark_zh

# A click on the first card opens it: the window grows to the open entry; its delete button deletes it.
click '[data-testid=history-entry]'
e2e_wait_height "$HISTORY" -gt "$H2" 10 "opening an entry did not grow the window"
H2OPEN=$(expect_fitted "$HISTORY" "history with an open entry")
shoot "$HISTORY" history_open_dark_zh
set_look light en history
shoot "$HISTORY" history_open_light_en
set_look light zh-CN history
shoot "$HISTORY" history_open_light_zh
set_look dark en history
shoot "$HISTORY" history_open_dark_en
# Copy puts the translation on the clipboard.
click '[data-testid=history-copy]'
deadline=$((SECONDS + 10))
until xclip -o -selection clipboard 2>/dev/null | grep -qF "[zh-CN] A second sentence"; do
  [ $SECONDS -lt $deadline ] || e2e_fail "copy did not put the translation on the clipboard"
  sleep 0.1
done
shoot "$HISTORY" history_copied_dark_en
stats=$(e2e_page_calls history get_history_stats)
click '[data-testid=history-delete]'
wait_rows 1 "after the delete button"
wait_calls_above history get_history_stats "$stats" "the statistics after a delete"
H1=$(expect_fitted "$HISTORY" "history with one entry")
[ "$H1" -lt "$H2" ] || e2e_fail "the window did not shrink after the delete ($H1, before $H2)"
shoot "$HISTORY" history_deleted_dark_en

# The storage tab: delete all.
click '[data-testid=history-tab-storage]'
selected '[data-testid=history-tab-storage]'
expect_fitted "$HISTORY" "the storage tab" >/dev/null
shoot "$HISTORY" history_storage_dark_en
click '[data-testid=history-clear]'
wait_rows 0 "after delete-all"
shoot "$HISTORY" history_cleared_dark_en
# With nothing left the button is disabled: another click on it changes nothing and sends nothing.
e2e_wait_page history "delete-all disabled" "document.querySelector('[data-testid=history-clear]').disabled"
clears=$(e2e_page_calls history clear_history)
e2e_click_place history '[data-testid=history-clear]'
# Nothing is to happen: the enabled button called at once above (well within this pause), from its click.
sleep 0.5
[ "$(e2e_page_calls history clear_history)" -eq "$clears" ] || e2e_fail "delete-all ran with an empty history"
# Closed (the window hides) and shown again after a new translation: the new entry is listed.
click '[data-testid=history-tab-history]'
selected '[data-testid=history-tab-history]'
"$BUILD/tests/tervia-x-close" "$HISTORY"
deadline=$((SECONDS + 10))
while xwininfo -id "$HISTORY" 2>/dev/null | grep -q IsViewable; do
  [ $SECONDS -lt $deadline ] || e2e_fail "closing did not hide the history window"
  sleep 0.05
done
translate "A third sentence after the clear."
show_history "the history window did not come back" "showing the window again"
H1B=$(expect_fitted "$HISTORY" "history after a new translation")
[ "$H1B" = "$H1" ] || e2e_fail "one entry again, but the window is $H1B high (was $H1)"

# --- the logs window: developer mode, then lines as they come ---------------------------------------
expect_ok call about enable_dev_mode '{}'
expect_ok tray logs
LOGS=$(e2e_wait_window "应用日志" 20) || e2e_fail "the logs item did not show the logs window"
reads=$(e2e_page_calls logs get_logs)
wait_calls_above logs get_logs "$reads" "auto-refresh"
# The start-up has already logged more than fits: the window reaches its cap and the page follows the
# newest line, so the footer sits at the bottom edge with only the view's padding below it.
deadline=$((SECONDS + 20))
while :; do
  LMAX=$(settled_height "$LOGS")
  e2e_screenshot "$LOGS" "$E2E_DIR/logs.png"
  gap=$(bottom_gap "$E2E_DIR/logs.png")
  [ "$gap" -ge 10 ] && [ "$gap" -le 22 ] && break
  [ $SECONDS -lt $deadline ] || e2e_fail "the capped logs window is not at its newest line ($gap px below)"
  sleep 0.3
done
shoot "$LOGS" logs_capped_dark_en
# Emptied, the log fits again; new lines then grow the window as they come.
expect_ok call logs clear_logs '{}'
e2e_wait_height "$LOGS" -lt "$LMAX" 15 "the logs window did not shrink after the log was emptied"
L1=$(expect_fitted "$LOGS" "the emptied logs window")
shoot "$LOGS" logs_dark_en
set_look dark zh-CN logs
shoot "$LOGS" logs_dark_zh
translate "Lines for the log window."
e2e_wait_height "$LOGS" -gt "$L1" 15 "new log lines did not reach the logs window"
L2=$(expect_fitted "$LOGS" "the logs window with new lines")
set_look light en logs
shoot "$LOGS" logs_light_en
set_look light zh-CN logs
shoot "$LOGS" logs_light_zh
echo "history and logs windows: ok"
