#!/usr/bin/env bash
# Time from the second Ctrl+C to the main window, through the real program in a private X session:
# p50 and p95 over 20 double copies (mapped, and the "main-show" line after the 50 ms wait), and over 30 to
# the translation painted in the window's result (min, p50, p95, max), with a profile on the fake provider
# answering at once.
# Usage: bench/hotkey_summon.sh [build folder, default build/bench]  (cmake --preset bench first)
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build/bench}" && pwd)
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
e2e_start_session
e2e_start_fake_provider "$BUILD" 0
e2e_start_program "$BUILD/AppDir/usr/bin/tervia-translator"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"
kill -TERM -- "-$E2E_PID"
while kill -0 "$E2E_PID" 2>/dev/null; do sleep 0.05; done
e2e_seed_fake_profile
e2e_start_program "$BUILD/AppDir/usr/bin/tervia-translator"
e2e_wait_for_line "$E2E_OUT" "热键监听器已启动并运行中，等待键盘事件..." 60 || e2e_fail "the listener did not start"
MAIN=$(e2e_wait_window "Tervia Translator" 60) || e2e_fail "main was not shown"
printf 'A sentence to translate.' | xclip -selection clipboard
TERVIA_BENCH_MAIN_WINDOW=$MAIN TERVIA_BENCH_APP_OUT=$E2E_OUT \
  "$BUILD/bench/hotkey_bench" --benchmark_filter=SecondCtrlC --benchmark_counters_tabular=true
