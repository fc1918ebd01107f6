#!/usr/bin/env bash
# The update as a user runs it from the real about page: the updater test driver runs the whole program
# against its loopback update server; a click on "check for updates" finds 1.5.0 (the window grows by the
# new block), a click on "download and install" starts the download, which is held after its first chunk
# so the progress can be seen, then completes; the program restarts into the installed package.
# Screenshots go to <build>/e2e-screenshots.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-updater-driver"
e2e_skip_without_pages "$BUILD"
SHOTS=$(e2e_shot_dir "$BUILD")

e2e_start_session
export TMPDIR="$E2E_DIR/tmp"
mkdir -p "$TMPDIR"
export TERVIA_UPDATER_RELEASE="$E2E_DIR/release"
APP="$E2E_DIR/app"
e2e_driver_control  # the page requests: its buttons are clicked by selector
e2e_start_program "$DRIVER" "$APP" --program

ABOUT=$(e2e_wait_window "关于" 60) || e2e_fail "the about window was not shown"
height() { e2e_geometry "$ABOUT" | cut -d' ' -f4; }
# Waits until the window keeps one height for half a second; prints it.
settled_height() {
  local deadline=$((SECONDS + 20)) a b
  while :; do
    a=$(height)
    sleep 0.5
    b=$(height)
    [ "$a" = "$b" ] && [ "$b" -ge 160 ] && break
    [ $SECONDS -lt $deadline ] || e2e_fail "the about window did not settle ($a, $b)"
  done
  echo "$b"
}
same_image() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = "0" ]; }

# Created at the configured 360, the window shrinks to its page's content once the page has measured it.
e2e_wait_height "$ABOUT" -lt 360 30 "the about window did not fit its content"
H0=$(settled_height)
e2e_screenshot "$ABOUT" "$SHOTS/about-update-idle.png"

e2e_click about '[data-testid=about-check]' "check for updates"
e2e_wait_height "$ABOUT" -gt "$H0" 20 "no update block appeared"
H1=$(settled_height)
e2e_screenshot "$ABOUT" "$SHOTS/about-update-found.png"

e2e_click about '[data-testid=about-install]' "download and install"
e2e_wait_for_line "$E2E_OUT" "[updater] first chunk sent" 30 || e2e_fail "the download did not start"
# The button changes to the download state with the percentage of the first chunk.
deadline=$((SECONDS + 20))
while :; do
  e2e_screenshot "$ABOUT" "$SHOTS/about-update-progress.png"
  same_image "$SHOTS/about-update-found.png" "$SHOTS/about-update-progress.png" || break
  [ $SECONDS -lt $deadline ] || e2e_fail "the page did not show the download"
  sleep 0.1
done
grep -qF "UPDATED PROGRAM RAN" "$E2E_OUT" && e2e_fail "restarted before the download finished"

touch "$TERVIA_UPDATER_RELEASE"
e2e_wait_for_line "$E2E_OUT" "UPDATED PROGRAM RAN --run --program" 30 || e2e_fail "the installed program did not run"
[ "$(head -c 9 "$APP/tervia-translator")" = '#!/bin/sh' ] || e2e_fail "the program was not replaced"
[ "$(ls -A "$APP")" = "tervia-translator" ] || e2e_fail "leftovers beside the program: $(ls -A "$APP")"
echo "about update end to end: ok ($H0 -> $H1)"
