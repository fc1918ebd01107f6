#!/usr/bin/env bash
# Start-up and memory of the real program against the floor (bench/tools/webkit_floor.c: the least GTK +
# WebKitGTK program showing one static page, same acceleration policy), in one fresh desktop session (Xvfb,
# private D-Bus, unlocked keyring, compositor), runs of the two taking turns:
#   content  exec -> the first frame of the main window with text in it (tervia-x-window-probe), beside the
#            floor's exec -> first frame with text; the ratio is per run
#   ready    exec -> the start-up status turns "ready" (the log line written right after it)
#   PSS      proportional memory of the whole process tree (the program and every WebKit process) once every
#            page has shown content and memory has settled, beside the floor with six views of its page in
#            one web process. Pss shares library pages with every other process that maps them (other
#            WebKit programs on the machine lower it, so it moves between runs); USS (pages only this tree
#            holds) is printed beside it for both
# The first run of the program starts without a database (cold) and is left out of the summary.
#
# Usage: bench/app_startup_bench.sh [build dir (default build/bench)] [runs (default 7)]
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build/bench}" && pwd)
RUNS=${2:-7}
source "$SRC/tests/e2e/lib.sh"
PROGRAM="$BUILD/AppDir/usr/bin/tervia-translator"
PROBE="$BUILD/bench/tervia-x-window-probe"
FLOOR="$BUILD/bench/tervia-webkit-floor"
[ -x "$PROGRAM" ] && [ -x "$PROBE" ] && [ -x "$FLOOR" ] || { echo "build $BUILD first (cmake --preset bench)" >&2; exit 2; }
READY_LINE="正在启动热键监听器..."
export TZ=UTC  # log timestamps are local time: make them UTC so they compare with the start time

# Pids of a process and all its descendants.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        for (n = 0; n < 64 && q != root && q > 1 && (q in parent); n++) q = parent[q]
        if (q == root) print p
      }
    }'
}

# Sum of Pss (kB) over a process tree; with "private", of the pages no other process maps (USS).
tree_pss_kb() {
  local total=0 pid kb pattern='^Pss:'
  [ "${2:-}" = private ] && pattern='^Private_(Clean|Dirty):'
  for pid in $(tree_pids "$1"); do
    kb=$(awk -v p="$pattern" '$0 ~ p {s += $2} END {print s + 0}' "/proc/$pid/smaps_rollup" 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# Waits until the tree's PSS holds within 1 % over half a second (at most 15 s), then prints it in kB.
settled_pss_kb() {
  local prev cur diff
  prev=$(tree_pss_kb "$1")
  for _ in $(seq 1 30); do
    sleep 0.5
    cur=$(tree_pss_kb "$1")
    diff=$((cur > prev ? cur - prev : prev - cur))
    [ $((diff * 100)) -le "$cur" ] && break
    prev=$cur
  done
  echo "$cur"
}

# Ends a started program: its process group, then waits for every process of its tree to be gone.
end_tree() {
  local pids pid deadline
  pids=$(tree_pids "$1")
  kill -TERM -- "-$1" 2>/dev/null
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
  deadline=$((SECONDS + 10))
  for pid in $1 $pids; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
  done
}

# Starts "$@" with the probe watching for TITLE; sets TEXT_MS to exec -> first frame with text.
time_to_text() {  # TITLE OUT-PREFIX COMMAND...
  local title=$1 prefix=$2 probe_pid start_ns text_ns
  shift 2
  "$PROBE" "$title" 60 >"$prefix.probe" &
  probe_pid=$!
  sleep 0.2  # the probe is watching before the program starts
  e2e_start_program bash -c 'date +%s%N >"$0"; exec "$@"' "$prefix.start" "$@"
  wait "$probe_pid" || e2e_fail "$title: no frame with text"
  start_ns=$(cat "$prefix.start")
  text_ns=$(awk '/^text/ {print $2}' "$prefix.probe")
  TEXT_MS=$(((text_ns - start_ns) / 1000000))
}

# min, median, max of the numbers on standard input.
spread() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) {print "- - -"; exit} m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR]}'; }
describe() {  # NAME UNIT < numbers
  read -r lo mid hi < <(spread)
  printf '%-28s median %8s %s  (min %s, max %s)\n' "$1" "$mid" "$2" "$lo" "$hi"
}

e2e_start_session
R="$E2E_DIR/results"
mkdir -p "$R"
printf '%-5s %9s %11s %6s %9s %10s %7s %10s %7s\n' run floor_ms content_ms ratio ready_ms floor_pss pss floor_uss uss
for run in $(seq 1 "$RUNS"); do
  # The floor: one page, timed; then six views of it, for memory.
  time_to_text "Tervia Floor" "$E2E_DIR/floor.$run" "$FLOOR"
  floor_ms=$TEXT_MS
  end_tree "$E2E_PID"
  e2e_start_program "$FLOOR" --views 6
  e2e_wait_window "Tervia Floor" 30 >/dev/null || e2e_fail "the six-view floor did not show"
  sleep 1
  floor_pss=$(settled_pss_kb "$E2E_PID")
  floor_uss=$(tree_pss_kb "$E2E_PID" private)
  end_tree "$E2E_PID"

  # The program.
  time_to_text "Tervia Translator" "$E2E_DIR/app.$run" "$PROGRAM"
  app_ms=$TEXT_MS
  e2e_wait_for_line "$E2E_OUT" "$READY_LINE" 30 || e2e_fail "run $run: start-up status not ready"
  stamp=$(grep -F -- "$READY_LINE" "$E2E_OUT" | head -n1 | sed -E 's/^\[([^]]+)\].*/\1/')
  ready_ms=$((($(date -d "$stamp" +%s%N) - $(cat "$E2E_DIR/app.$run.start")) / 1000000))
  # Every page has loaded (one at a time after main) before memory is read.
  for window in settings history logs about permissions; do
    e2e_wait_for_line "$E2E_OUT" "页面已显示内容 window=$window" 60 || e2e_fail "run $run: the $window page did not load"
  done
  pss=$(settled_pss_kb "$E2E_PID")
  uss=$(tree_pss_kb "$E2E_PID" private)
  end_tree "$E2E_PID"

  ratio=$(awk -v a="$app_ms" -v f="$floor_ms" 'BEGIN {printf "%.2f", a / f}')
  mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }
  printf '%-5s %9s %11s %6s %9s %10s %7s %10s %7s\n' "$run" "$floor_ms" "$app_ms" "$ratio" "$ready_ms" \
    "$(mb "$floor_pss")" "$(mb "$pss")" "$(mb "$floor_uss")" "$(mb "$uss")"
  [ "$run" -gt 1 ] && echo "$floor_ms $app_ms $ratio $ready_ms $(mb "$floor_pss") $(mb "$pss") $(mb "$uss") $(mb "$floor_uss")" >>"$R/warm"
done

echo "warm runs ($((RUNS - 1))):"
cut -d' ' -f1 "$R/warm" | describe "floor exec->text" ms
cut -d' ' -f2 "$R/warm" | describe "program exec->text" ms
cut -d' ' -f3 "$R/warm" | describe "ratio to floor (goal <= 1.3)" x
cut -d' ' -f4 "$R/warm" | describe "program exec->ready" ms
cut -d' ' -f5 "$R/warm" | describe "floor PSS, six views" MB
cut -d' ' -f6 "$R/warm" | describe "program PSS, six windows" MB
awk '{printf "%.2f\n", $6 / $5}' "$R/warm" | describe "PSS ratio (goal <= 1.5)" x
cut -d' ' -f8 "$R/warm" | describe "floor USS, six views" MB
cut -d' ' -f7 "$R/warm" | describe "program USS" MB
awk '{printf "%.2f\n", $7 / $8}' "$R/warm" | describe "USS ratio" x
