#!/usr/bin/env bash
# The updater through the real shell: the settings page is refused by the permission table; the about page
# checks, downloads and installs a signed update over a copy of the program with progress on its channel,
# then restarts into the installed program.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-updater-driver"

e2e_start_session
export TMPDIR="$E2E_DIR/tmp"
mkdir -p "$TMPDIR"
APP="$E2E_DIR/app"
e2e_start_program "$DRIVER" "$APP"

e2e_wait_for_line "$E2E_OUT" "REPORT settings " 60 || e2e_fail "the settings page did not report"
settings=$(grep -F "REPORT settings " "$E2E_OUT")
[[ "$settings" == *'"allowed":false'* ]] || e2e_fail "settings was allowed to check: $settings"
[[ "$settings" == *'Command plugin:updater|check not allowed by ACL'* ]] || e2e_fail "settings refusal: $settings"

e2e_wait_for_line "$E2E_OUT" "REPORT about " 60 || e2e_fail "the about page did not report"
about=$(grep -F "REPORT about " "$E2E_OUT")
[[ "$about" == *'"update":{"version":"1.5.0","body":"test release","date":"2026-12-01T10:00:00Z","id":1}'* ]] ||
  e2e_fail "about update: $about"
[[ "$about" == *'"events":[{"event":"Started","data":{"contentLength":'*'{"event":"Progress","data":{"chunkLength":'*'{"event":"Finished"}]'* ]] ||
  e2e_fail "about events: $about"
[[ "$about" != *'"error"'* ]] || e2e_fail "about failed: $about"

# The restart runs the installed program.
e2e_wait_for_line "$E2E_OUT" "UPDATED PROGRAM RAN --run" 30 || e2e_fail "the installed program did not run"
[ "$(head -c 9 "$APP/tervia-translator")" = '#!/bin/sh' ] || e2e_fail "the program was not replaced"
[ -x "$APP/tervia-translator" ] || e2e_fail "the installed program is not executable"
[ "$(ls -A "$APP")" = "tervia-translator" ] || e2e_fail "leftovers beside the program: $(ls -A "$APP")"
cat "$E2E_OUT"
echo "updater end to end: ok"
