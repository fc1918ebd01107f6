#!/usr/bin/env bash
# A window asked for from the tray shows on top while main is pinned (main is kept above other windows):
# settings, history and about each open over main, under openbox with its default configuration and with
# no window manager at all. The stacking order is the window manager's own list (_NET_CLIENT_LIST_STACKING)
# or, without one, the X server's (the root's children, bottom to top).
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"
SHOTS=$(e2e_shot_dir "$BUILD")

E2E_SCREEN=1366x768x24
e2e_start_session
e2e_driver_control

# Stacking from bottom to top, as decimal window ids: the clients under a window manager, the root's
# children without one.
stacking() {
  if [ -n "$WM_PID" ]; then
    xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*#//; s/,/ /g' | xargs -n1 printf '%d\n'
  else
    xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p' | tac | xargs -n1 printf '%d\n'
  fi
}
position_of() { stacking | grep -nx "$1" | cut -d: -f1; }
above() {  # A B: window A is stacked above window B
  local a b
  a=$(position_of "$1")
  b=$(position_of "$2")
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -gt "$b" ]
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }

run_case() {  # NAME
  e2e_start_program "$DRIVER"
  e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish ($1)"
  MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start ($1)"
  e2e_request call main set_main_pinned '{"pinned":true}'
  [ "$REPLY_TEXT" = "ok null" ] || e2e_fail "pin: $REPLY_TEXT"
  local item title id
  for item in settings history about; do
    case $item in
      settings) title=Settings ;;
      history) title=历史 ;;
      about) title=关于 ;;
    esac
    e2e_request tray "$item"
    id=$(e2e_wait_window "$title" 30) || e2e_fail "the tray's $item item showed nothing ($1)"
    e2e_wait_until "$title above the pinned main ($1)" 20 above "$id" "$MAIN"
    mapped "$MAIN" || e2e_fail "the pinned main was hidden ($1)"
    e2e_settled_screenshot root "$SHOTS/window_stacking_${1}_$item.png"
  done
  kill -TERM -- "-$E2E_PID"
  wait "$E2E_PID" 2>/dev/null
}

# --- openbox, default configuration ----------------------------------------------------------------
setsid openbox --sm-disable >"$E2E_DIR/openbox.log" 2>&1 &
WM_PID=$!
E2E_PIDS+=("$WM_PID")
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
e2e_wait_until "openbox to manage the screen" 20 wm_ready
run_case openbox
kill -TERM "$WM_PID"
wait "$WM_PID" 2>/dev/null
xprop -root -remove _NET_SUPPORTING_WM_CHECK
xprop -root -remove _NET_CLIENT_LIST_STACKING

# --- no window manager ------------------------------------------------------------------------------
WM_PID=""
run_case none
echo "window stacking: ok"
