#!/usr/bin/env bash
# How the frameless main window is drawn on a plain X screen: without a compositing manager its corners are
# square and opaque (never the black of undrawn transparent pixels), with one they are rounded and show
# what is behind them, and the window follows a compositor starting and stopping; in both themes. Emoji in
# the text are drawn in colour (the colour emoji font), not as empty boxes.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
SHOTS=$(e2e_shot_dir "$BUILD")
e2e_skip_without_pages "$BUILD"

E2E_SCREEN=1366x768x24
E2E_COMPOSITOR=none
e2e_start_session
# A root colour no page paints (the compositor paints its own grey instead).
xsetroot -solid '#3366cc'

# A configured provider, so that main opens without the dialog that asks for one (its overlay would dim the
# corners); nothing is translated, so the address is never asked.
e2e_make_database "$DRIVER"
FAKE_PORT=9
e2e_seed_fake_profile
e2e_driver_control
e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
# The page sizes main once it has mounted.
e2e_wait_page_calls main resize_main_window 1

# The screen as shown (the compositor's picture when there is one): main's top-left corner pixel, and the
# pixel just outside main (what is behind it).
corner_and_behind() {
  local x y
  read -r x y _ _ < <(e2e_geometry "$MAIN")
  e2e_screenshot root "$E2E_DIR/screen.png"
  echo "$(e2e_pixel "$E2E_DIR/screen.png" "$x" "$y")|$(e2e_pixel "$E2E_DIR/screen.png" $((x - 3)) $((y - 3)))"
}
near() {  # "R G B" "R G B": every channel within 8
  local a=($1) b=($2) i
  for i in 0 1 2; do
    [ $((a[i] - b[i])) -le 8 ] && [ $((b[i] - a[i])) -le 8 ] || return 1
  done
}
corner_drawn() {
  local both
  both=$(corner_and_behind)
  ! near "${both%|*}" "0 0 0" && ! near "${both%|*}" "${both#*|}"
}
corner_transparent() {
  local both
  both=$(corner_and_behind)
  near "${both%|*}" "${both#*|}"
}
main_shot() {  # NAME: main as the screen shows it
  local x y w h
  read -r x y w h < <(e2e_geometry "$MAIN")
  e2e_settled_screenshot root "$E2E_DIR/screen.png"
  convert "$E2E_DIR/screen.png" -crop "${w}x${h}+${x}+${y}" +repage "$SHOTS/main_drawing_$1.png"
}

for theme in light dark; do
  e2e_save_preferences zh-CN "$theme"
  e2e_wait_until "main's corner drawn without a compositor ($theme)" 20 corner_drawn
  main_shot "uncomposited_$theme"

  e2e_start_compositor
  e2e_wait_until "main's corner transparent once a compositor runs ($theme)" 20 corner_transparent
  main_shot "composited_$theme"

  e2e_stop_compositor
  e2e_wait_until "main's corner drawn again once the compositor stopped ($theme)" 20 corner_drawn
done

# --- emoji: pasted into the source box, drawn in colour --------------------------------------------
BOX=(300 170)  # the source box at main's configured width of 600
printf 'Emoji 😀🎉 here' | xclip -selection clipboard
xdotool mousemove --window "$MAIN" "${BOX[@]}" click 1
xdotool key ctrl+v
# Yellow pixels of the grinning face: the page's own colours have none.
yellow() {
  e2e_screenshot "$MAIN" "$E2E_DIR/main.png"
  convert "$E2E_DIR/main.png" -alpha off -fx 'r>0.8 && g>0.6 && b<0.35 ? 1 : 0' -format '%[fx:int(mean*w*h)]' info:
}
has_colour_emoji() { [ "$(yellow)" -ge 20 ]; }
e2e_wait_until "the emoji drawn in colour" 20 has_colour_emoji
main_shot emoji_dark
echo "main drawing: ok"
