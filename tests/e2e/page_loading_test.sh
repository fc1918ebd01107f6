#!/usr/bin/env bash
# The order the pages load in: main's page first; a window asked to show before main has shown content
# loads its page at once and is shown once that page has text; the others load one at a time after main
# has shown content, and each still works when it loads late.
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
DRIVER="$BUILD/tests/tervia-shell-driver"

e2e_start_session
export TERVIA_TEST_GATE="$E2E_DIR/gate"
e2e_start_program "$DRIVER" --pages "$SRC/tests/e2e/pages/loading"
DRIVER_PID=$E2E_PID
# Main's page loads as the windows are made; each later load is logged as it starts.
started() { grep -F "开始加载页面 window=" "$E2E_OUT" | sed 's/.*window=//'; }
shown() { grep -F "页面已显示内容 window=" "$E2E_OUT" | sed 's/.*window=//'; }
visible() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }

# Main asks for the about window while its own page has no text yet: about loads and shows at once.
e2e_wait_for_line "$E2E_OUT" "REPORT main asked-about ok" 60 || e2e_fail "main did not ask for the about window"
e2e_wait_for_line "$E2E_OUT" "页面已显示内容 window=about" 60 || e2e_fail "the about page did not show content"
e2e_wait_window "关于" 60 >/dev/null || e2e_fail "the about window was not shown"
grep -qF "REPORT about whoami ok" "$E2E_OUT" || e2e_fail "the about page's channel did not work"
# Main's page has no text yet: its window waits, and no other page has started.
visible "Tervia Translator" && e2e_fail "main was shown before its page had content"
[ "$(started | tr '\n' ' ')" = "about " ] || e2e_fail "pages started before main showed content: $(started | tr '\n' ' ')"

touch "$TERVIA_TEST_GATE"
e2e_wait_window "Tervia Translator" 60 >/dev/null || e2e_fail "main was not shown once its page had content"
for window in settings history logs permissions; do
  e2e_wait_for_line "$E2E_OUT" "REPORT $window done ok" 60 || e2e_fail "the $window page did not load"
  grep -qF "REPORT $window whoami ok" "$E2E_OUT" || e2e_fail "the $window page's channel did not work"
done
e2e_wait_until "the last page's content" 30 eval '[ "$(shown | wc -l)" -ge 6 ]'
# Each background page started only after main, and after the one before it had shown content.
order=$(grep -E "(开始加载页面|页面已显示内容) window=" "$E2E_OUT" | sed -E 's/.*(开始加载页面|页面已显示内容) window=(.*)/\1 \2/' |
  sed -e 's/^开始加载页面/start/' -e 's/^页面已显示内容/shown/' | tr '\n' ',')
expected="start about,shown about,shown main,start settings,shown settings,start history,shown history,"
expected+="start logs,shown logs,start permissions,shown permissions,"
[ "$order" = "$expected" ] || e2e_fail "page order: $order"
for title in Settings 历史 应用日志 权限助手; do
  visible "$title" && e2e_fail "the $title window was shown without being asked"
done
grep -q '^REPORT .* FAIL' "$E2E_OUT" && e2e_fail "failed checks: $(grep '^REPORT .* FAIL' "$E2E_OUT")"
kill -0 "$DRIVER_PID" || e2e_fail "the shell ended"
echo "PASS"
