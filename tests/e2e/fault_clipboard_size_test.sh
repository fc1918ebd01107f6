#!/usr/bin/env bash
# Copies the program must not take whole. Another application owns the clipboard with 128 MiB offered through
# INCR without announcing its size, then a text with a NUL inside: a double copy reads no further than the
# longest text a translation accepts (the owner's count of bytes handed over says so), the program's memory
# stays where it was, main comes up with the reason instead of the text and nothing is sent to the
# provider, and the clipboard still holds the whole text. A normal copy afterwards translates as usual.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
OWNER="$BUILD/tests/tervia-clipboard-owner"
CLOSE="$BUILD/tests/tervia-x-close"

SIZE=$((128 << 20))
CHUNK=$((256 << 10))
# What the read may take: the longest accepted text at four bytes a character plus 4 KiB, and the one piece
# that shows it goes beyond.
MOST=$((100000 * 4 + 4096 + CHUNK))

e2e_start_session
e2e_start_fake_provider "$BUILD"
e2e_make_database "$PROGRAM"
e2e_seed_fake_profile
e2e_start_program "$PROGRAM"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown at start"
"$CLOSE" "$MAIN"

# Another application to copy from.
setsid xev -geometry 300x200+900+550 >/dev/null 2>&1 &
E2E_PIDS+=("$!")
XEV=$(e2e_wait_window "Event Tester" 20) || e2e_fail "xev did not start"

mapped() { xwininfo -id "$MAIN" 2>/dev/null | grep -q "IsViewable"; }
hidden() { ! mapped; }
count() { grep -cF -- "$1" "$E2E_OUT"; }
requests() { grep -c "^REQUEST POST .*/chat/completions" "$FAKE_OUT"; }
peak_kb() { awk '/^VmHWM:/{print $2}' "/proc/$E2E_PID/status"; }
double_copy() {
  xdotool windowfocus --sync "$XEV"
  xdotool keydown ctrl key c sleep 0.15 key c keyup ctrl
}
shown() { [ "$(count "main-show 事件发送成功")" -ge "$1" ]; }

# --- 128 MiB through INCR, no size announced ------------------------------------------------------------
OWNER_OUT="$E2E_DIR/owner.out"
setsid "$OWNER" "$SIZE" "$CHUNK" 0 >"$OWNER_OUT" 2>&1 </dev/null &
OWNER_PID=$!
E2E_PIDS+=("$OWNER_PID")
e2e_wait_for_line "$OWNER_OUT" "owned" 20 || e2e_fail "the owner did not take the clipboard"
BEFORE=$(peak_kb)
double_copy
e2e_wait_until "main-show for the large copy" 60 shown 1
e2e_wait_until "main to show" 20 mapped
grep -qF "[WARN] 剪贴板文本过长（超过 100000 个字符），只显示提示" "$E2E_OUT" || e2e_fail "no too-long line"
grep -qF "main-show 事件发送成功，未带文本: too_long" "$E2E_OUT" || e2e_fail "main-show did not carry the reason"
kill -USR1 "$OWNER_PID"
e2e_wait_for_line "$OWNER_OUT" "sent " 10 || e2e_fail "the owner did not report"
read -r _ SENT _ OWNS < <(grep "^sent " "$OWNER_OUT" | tail -n1)
[ "$SENT" -le "$MOST" ] || e2e_fail "the program read $SENT bytes of the clipboard (at most $MOST expected)"
[ "$OWNS" = 1 ] || e2e_fail "the owner lost the clipboard"
AFTER=$(peak_kb)
# The peak of the program's memory: the bounded read and the page's event are well under half the text
# (which leaves room for what the other pages' loading may add meanwhile).
[ $((AFTER - BEFORE)) -lt $((SIZE / 2048)) ] || e2e_fail "the program's peak memory grew by $((AFTER - BEFORE)) KiB"
# The clipboard is as it was: the whole text for the next reader.
GOT=$(xclip -o -selection clipboard | wc -c)
[ "$GOT" -eq "$SIZE" ] || e2e_fail "the clipboard now gives $GOT bytes, not $SIZE"
[ "$(requests)" -eq 0 ] || e2e_fail "a refused copy reached the provider"
kill -TERM "$OWNER_PID"
"$CLOSE" "$MAIN"
e2e_wait_until "main to hide" 20 hidden

# --- a NUL inside: not cut at the NUL, the reason shown; the clipboard keeps it --------------------------
printf 'first\0second' | xclip -selection clipboard
double_copy
e2e_wait_until "main-show for the NUL copy" 30 shown 2
e2e_wait_until "main to show" 20 mapped
grep -qF "[WARN] 剪贴板文本包含空字符 (NUL)，只显示提示" "$E2E_OUT" || e2e_fail "no NUL line"
grep -qF "main-show 事件发送成功，未带文本: nul" "$E2E_OUT" || e2e_fail "main-show did not carry the NUL reason"
[ "$(xclip -o -selection clipboard | od -An -c | tr -d ' \n')" = 'first\0second' ] ||
  e2e_fail "the clipboard changed"
[ "$(requests)" -eq 0 ] || e2e_fail "the NUL copy reached the provider"
"$CLOSE" "$MAIN"
e2e_wait_until "main to hide" 20 hidden

# --- the program is as responsive as before: a normal copy translates -----------------------------------
printf 'Hello after the large copies' | xclip -selection clipboard
double_copy
e2e_wait_until "main-show for the normal copy" 30 shown 3
requests_reach() { [ "$(requests)" -ge 1 ]; }
e2e_wait_until "the translation request" 30 requests_reach
echo "PASS"
