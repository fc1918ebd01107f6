#!/usr/bin/env bash
# Page messages nested 100,000 and 1,000,000 levels deep (arrays and objects) sent as raw text through the
# command channel: the shell refuses each as an invalid message instead of overflowing its stack, answers a
# message at the allowed depth, and keeps answering.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-shell-driver"

e2e_start_session
e2e_start_program "$DRIVER" --pages "$SRC/tests/e2e/pages/deep_message"
e2e_wait_for_line "$E2E_OUT" "REPORT main done" 120 || e2e_fail "the page did not finish its checks"
kill -0 "$E2E_PID" || e2e_fail "the program ended"
grep '^REPORT' "$E2E_OUT"
if grep -q '^REPORT .* FAIL' "$E2E_OUT"; then e2e_fail "failed checks: $(grep '^REPORT .* FAIL' "$E2E_OUT")"; fi
for check in arrays-100000 objects-100000 arrays-1000000 objects-1000000 arrays-512 after done; do
  grep -qF "REPORT main $check ok" "$E2E_OUT" || e2e_fail "check $check did not report"
done
echo "PASS"
