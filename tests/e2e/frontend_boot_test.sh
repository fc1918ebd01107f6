#!/usr/bin/env bash
# The real program with the built front end in a fresh desktop session: the main window's page passes the
# start-up gate and paints its view in the dark theme; after a failed start-up it shows the start-up error
# view instead (its title in the destructive red), whose Retry restarts the program.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
SHOTS=$(e2e_shot_dir "$BUILD")
grep -q "frontend-dist" "$BUILD/generated/pages_dir.txt" || e2e_fail "the program does not carry the built pages"

# Pixels of a screenshot that are clearly red (the destructive colour of the error view).
red_pixels() {
  convert "$1" -fx '(r>g+0.25 && r>b+0.25) ? 1 : 0' -format '%[fx:int(mean*w*h+0.5)]' info:
}

# Waits until the window's pixel at (20,20) has the dark theme's background: a dark blue-grey, neither the
# bare (black) transparent window nor an unpainted one. With "dialog", the pixel is taken inside the
# left padding of a dialog centred in the window (the translator asks for a provider in a fresh profile
# and dims everything else).
wait_for_dark_page() {
  local win=$1 shot=$2 where=${3:-corner} deadline=$((SECONDS + 40)) r g b x=20 y=20
  while :; do
    e2e_screenshot "$win" "$shot"
    if [ "$where" = dialog ]; then
      x=85
      y=$(($(identify -format %h "$shot") / 2))
    fi
    read -r r g b < <(e2e_pixel "$shot" "$x" "$y")
    [ "$b" -ge $((r + 10)) ] && [ "$b" -ge 20 ] && [ "$b" -le 90 ] && return 0
    [ $SECONDS -lt $deadline ] || e2e_fail "the page was not painted (pixel $r $g $b)"
    sleep 0.25
  done
}

e2e_start_session

# --- a normal start: the window's own view -----------------------------------------------------------
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 30 || e2e_fail "start-up did not finish"
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main window not mapped"
shot="$SHOTS/frontend_boot_main.png"
wait_for_dark_page "$MAIN" "$shot" dialog
# The page mounts only once the start-up status is final, so its first painted frame is its view.
red=$(red_pixels "$shot")
[ "$red" -lt 50 ] || e2e_fail "a ready start-up shows red ($red pixels): the start-up error view?"
kill -TERM -- "-$E2E_PID"

# --- an unwritable data folder: the start-up error view ----------------------------------------------
: >"$E2E_DIR/not-a-folder"
export XDG_DATA_HOME="$E2E_DIR/not-a-folder/share"  # even root cannot create folders under a file
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "应用核心服务初始化失败: " 30 || e2e_fail "no failed start-up"
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main not shown after a failed start-up"
shot="$SHOTS/frontend_boot_failed.png"
wait_for_dark_page "$MAIN" "$shot"
deadline=$((SECONDS + 20))
until [ "$(red_pixels "$shot")" -ge 200 ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the start-up error view did not show"
  sleep 0.25
  e2e_screenshot "$MAIN" "$shot"
done

# --- Retry in the main window restarts the program, which lands on the same view -------------------
# The Retry button is the view's one primary-blue area; click its centre.
box=$(convert "$shot" -fx '(b>0.75 && r<0.45) ? 1 : 0' -format '%@' info:)
[[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || e2e_fail "no Retry button found ($box)"
bx=$((BASH_REMATCH[3] + BASH_REMATCH[1] / 2))
by=$((BASH_REMATCH[4] + BASH_REMATCH[2] / 2))
xdotool mousemove --window "$MAIN" "$bx" "$by" click 1
deadline=$((SECONDS + 30))
until [ "$(grep -c "应用启动中..." "$E2E_OUT")" -ge 2 ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "Retry did not restart the program"
  sleep 0.1
done
deadline=$((SECONDS + 30))
until [ "$(grep -c "应用核心服务初始化失败: " "$E2E_OUT")" -ge 2 ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "no failed start-up after the restart"
  sleep 0.1
done
MAIN=$(e2e_wait_window "Tervia Translator" 30) || e2e_fail "main not shown after the restart"
shot="$SHOTS/frontend_boot_restarted.png"
wait_for_dark_page "$MAIN" "$shot"
deadline=$((SECONDS + 20))
until [ "$(red_pixels "$shot")" -ge 200 ]; do
  [ $SECONDS -lt $deadline ] || e2e_fail "the start-up error view did not show after the restart"
  sleep 0.25
  e2e_screenshot "$MAIN" "$shot"
done
echo "PASS"
