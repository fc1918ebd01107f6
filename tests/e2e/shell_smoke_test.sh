#!/usr/bin/env bash
# The real program in a fresh desktop session: start-up lines, the main window's place and page, close
# hides, a second launch hands over, and an unwritable data folder gives the failed start-up.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
# The placeholder page paints its card green (ready) or red (failed); the front end paints its own views.
PLACEHOLDER=0
grep -q "placeholder_pages" "$BUILD/generated/pages_dir.txt" 2>/dev/null && PLACEHOLDER=1
CLOSE="$BUILD/tests/tervia-x-close"
SHOTS=$(e2e_shot_dir "$BUILD")

e2e_start_session
read -r SCREEN_W SCREEN_H < <(e2e_screen_size)

# --- a normal start ---------------------------------------------------------------------------------
e2e_start_program "$PROGRAM"
FIRST=$E2E_PID
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 30 || e2e_fail "start-up did not finish"
line1=$(sed -n 1p "$E2E_OUT")
line2=$(sed -n 2p "$E2E_OUT")
[[ "$line1" =~ ^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\]\ \[INFO\]\ 应用启动中\.\.\.$ ]] ||
  e2e_fail "first line: $line1"
[[ "$line2" == *"[INFO] 开始初始化应用..." ]] || e2e_fail "second line: $line2"
DATA_DIR="$XDG_DATA_HOME/com.pelnor.tervia-translator"
[ -f "$DATA_DIR/tervia_translator.db" ] || e2e_fail "database not created in $DATA_DIR"
# The history is personal: the data folder is private whoever creates it first (the web view store or the database).
[ "$(stat -c %a "$DATA_DIR")" = 700 ] || e2e_fail "data folder mode is $(stat -c %a "$DATA_DIR"), not 700"

MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main window not mapped"
read -r X Y W H < <(e2e_geometry "$MAIN")
[ "$W" -eq 600 ] || e2e_fail "main width $W"
[ "$Y" -eq $((SCREEN_H * 5 / 100)) ] || e2e_fail "main top $Y, screen height $SCREEN_H"
[ "$X" -eq $(((SCREEN_W - W) / 2)) ] || e2e_fail "main left $X not centred"

# The page asked the backend for the start-up status through the bridge and painted the answer.
shot="$SHOTS/shell_smoke_main.png"
deadline=$((SECONDS + 20))
while :; do
  e2e_screenshot "$MAIN" "$shot"
  # The page's card is green once it has read "ready" (the front end paints its own view instead).
  [ "$PLACEHOLDER" = 1 ] || break
  read -r r g b < <(e2e_pixel "$shot" 20 20)
  [ "$g" -gt "$r" ] && [ "$g" -gt 60 ] && break
  [ $SECONDS -lt $deadline ] || e2e_fail "page did not show the ready status (pixel $r $g $b)"
  sleep 0.2
done
e2e_screenshot root "$SHOTS/shell_smoke_desktop.png"

# --- a close request hides the window; the process lives on -----------------------------------------
"$CLOSE" "$MAIN"
deadline=$((SECONDS + 10))
while xdotool search --onlyvisible --name "^Tervia Translator\$" >/dev/null 2>&1; do
  [ $SECONDS -lt $deadline ] || e2e_fail "close request did not hide the main window"
  sleep 0.05
done
kill -0 "$FIRST" 2>/dev/null || e2e_fail "process ended after a close request"

# --- a second launch exits and the first shows main where it was ----------------------------------
xdotool windowmove "$MAIN" 100 200
"$PROGRAM" >"$E2E_DIR/second.out" 2>"$E2E_DIR/second.err" </dev/null &
SECOND=$!
E2E_PIDS+=("$SECOND")
deadline=$((SECONDS + 20))
while kill -0 "$SECOND" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || e2e_fail "second launch did not end"
  sleep 0.05
done
wait "$SECOND" || e2e_fail "second launch exited with $?"
MAIN2=$(e2e_wait_window "Tervia Translator" 10) || e2e_fail "main not shown after a second launch"
[ "$MAIN2" = "$MAIN" ] || e2e_fail "a new main window appeared"
read -r X2 Y2 _ _ < <(e2e_geometry "$MAIN")
[ "$X2" -eq 100 ] && [ "$Y2" -eq 200 ] || e2e_fail "main moved to $X2,$Y2 on hand-over"
kill -0 "$FIRST" 2>/dev/null || e2e_fail "first process ended"
kill -TERM -- "-$FIRST"

# --- an unwritable data folder: failed start-up, main shown, the page shows the failure ------------
: >"$E2E_DIR/not-a-folder"
export XDG_DATA_HOME="$E2E_DIR/not-a-folder/share"  # even root cannot create folders under a file
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "应用核心服务初始化失败: " 30 || e2e_fail "no failed start-up line"
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main not shown after a failed start-up"
if grep -qE "正在初始化系统托盘|系统托盘初始化完成" "$E2E_OUT"; then e2e_fail "tray built after a failed start-up"; fi
shot="$SHOTS/shell_smoke_failed.png"
deadline=$((SECONDS + 20))
while [ "$PLACEHOLDER" = 1 ]; do
  e2e_screenshot "$MAIN" "$shot"
  read -r r g b < <(e2e_pixel "$shot" 20 20)
  [ "$r" -gt "$g" ] && [ "$r" -gt 60 ] && break
  [ $SECONDS -lt $deadline ] || e2e_fail "page did not show the failure (pixel $r $g $b)"
  sleep 0.2
done
[ "$PLACEHOLDER" = 1 ] || e2e_screenshot "$MAIN" "$shot"
echo "PASS"
